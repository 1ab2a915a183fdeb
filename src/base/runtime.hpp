#pragma once
// The small async runtime of the launcher: a fixed pool of workers on which
// asynchronous commands run as tasks, an elastic pool for blocking work
// (folder comparisons, digests, downloads), and a limiter that lets at most N
// tasks of a group run at once without tying up a thread while they wait.
//
// A task's result is read with join(); a task that ends by an exception (a
// bug) gives the runtime's description of that failure instead.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvin_lib::runtime {

namespace detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> result;

    void set(std::expected<T, std::string> r) {
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
        }
        done.notify_all();
    }
};

// Runs `f` and stores what it gave, or the description of how it failed.
template <typename T, typename F>
void run_into(State<T>& state, F& f) {
    try {
        if constexpr (std::is_void_v<T>) {
            f();
            state.set({});
        } else {
            state.set(f());
        }
    } catch (const std::exception& e) {
        state.set(std::unexpected(std::string("task failed: ") + e.what()));
    } catch (...) {
        state.set(std::unexpected(std::string("task failed")));
    }
}

}  // namespace detail

// The end of a started task. Copyable; every copy sees the same result.
template <typename T>
class Task {
public:
    explicit Task(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    // Waits for the task's end: its value, or the runtime's description of a
    // task that failed abnormally or was dropped without running.
    std::expected<T, std::string> join() const {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->result.has_value(); });
        return *state_->result;
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

// A FIFO of jobs served by threads. Fixed pools keep `min_threads` for their
// whole life; elastic pools add threads up to `max_threads` when every
// thread is busy and let idle ones go after a while.
class Pool {
public:
    Pool(std::size_t min_threads, std::size_t max_threads);
    ~Pool();  // finishes the queued jobs, then joins every thread
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void post(std::function<void()> job);

private:
    void serve();
    void reap_finished();  // with mutex_ held

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t min_threads_;
    std::size_t max_threads_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

class Executor {
public:
    explicit Executor(std::size_t workers = default_workers());

    // On a worker: asynchronous commands.
    template <typename F>
    auto spawn(F f) -> Task<std::invoke_result_t<F&>> {
        return start(workers_, std::move(f));
    }
    // On the blocking pool: work that blocks a thread for long.
    template <typename F>
    auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
        return start(blocking_, std::move(f));
    }

    Pool& blocking_pool() { return blocking_; }

    static std::size_t default_workers();

private:
    template <typename F>
    static auto start(Pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::State<T>>();
        pool.post([state, f = std::move(f)]() mutable { detail::run_into(*state, f); });
        return Task<T>(state);
    }

    // Declared in this order so the workers (which may wait on blocking
    // work) go first when the executor is destroyed.
    Pool blocking_;
    Pool workers_;
};

// The launcher's runtime, created on first use and kept for the process.
Executor& shared();

// At most `permits` of the tasks started through one limiter run at once; the
// others wait in order of starting without holding a thread. A permit is held
// from the moment a task begins until it ends.
class Limiter {
public:
    Limiter(Pool& pool, std::size_t permits);

    template <typename F>
    auto start(F f) -> Task<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::State<T>>();
        enqueue([state, f = std::move(f)]() mutable { detail::run_into(*state, f); });
        return Task<T>(state);
    }

private:
    struct Shared {
        Shared(Pool& p, std::size_t permits) : pool(p), free(permits) {}
        Pool& pool;
        std::mutex mutex;
        std::deque<std::function<void()>> waiting;
        std::size_t free;
    };
    void enqueue(std::function<void()> job);
    static void dispatch(const std::shared_ptr<Shared>& shared, std::function<void()> job);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvin_lib::runtime
