#include "base/runtime.hpp"

#include <chrono>

namespace quorvin_lib::runtime {

namespace {
// How long an extra thread of an elastic pool waits for work before it ends.
constexpr auto IDLE_LIFETIME = std::chrono::seconds(10);
}  // namespace

Pool::Pool(std::size_t min_threads, std::size_t max_threads)
    : min_threads_(min_threads), max_threads_(max_threads < min_threads ? min_threads : max_threads) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_threads_; ++i) {
        ++live_;
        threads_.emplace_back([this] { serve(); });
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Threads only ever get added under the lock, and never after stopping_.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void Pool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && live_ < max_threads_ && !stopping_) {
            reap_finished();
            ++live_;
            threads_.emplace_back([this] { serve(); });
        }
    }
    wake_.notify_one();
}

void Pool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool extra = live_ > min_threads_;
            bool woke = extra ? wake_.wait_for(lock, IDLE_LIFETIME, [&] { return stopping_ || !jobs_.empty(); })
                              : (wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); }), true);
            --idle_;
            if (!woke) break;  // an extra thread that found nothing to do
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --live_;
    // Joined by the next post() or by the destructor; the lock is released
    // only as this function returns, so that join never waits long.
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void Pool::reap_finished() {
    for (auto id : finished_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                it->join();
                threads_.erase(it);
                break;
            }
        }
    }
    finished_.clear();
}

std::size_t Executor::default_workers() {
    auto n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
}

Executor::Executor(std::size_t workers) : blocking_(0, 512), workers_(workers, workers) {}

Executor& shared() {
    // Never destroyed: leaving the process must not wait for a download.
    static Executor* executor = new Executor();
    return *executor;
}

Limiter::Limiter(Pool& pool, std::size_t permits)
    : shared_(std::make_shared<Shared>(pool, permits)) {}

void Limiter::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->free == 0) {
            shared_->waiting.push_back(std::move(job));
            return;
        }
        --shared_->free;
    }
    dispatch(shared_, std::move(job));
}

// Runs `job` on the pool under a permit; when it ends the permit passes to
// the next waiting job, if any.
void Limiter::dispatch(const std::shared_ptr<Shared>& shared, std::function<void()> job) {
    shared->pool.post([shared, job = std::move(job)]() mutable {
        job();
        std::function<void()> next;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->waiting.empty()) {
                ++shared->free;
                return;
            }
            next = std::move(shared->waiting.front());
            shared->waiting.pop_front();
        }
        dispatch(shared, std::move(next));
    });
}

}  // namespace quorvin_lib::runtime
