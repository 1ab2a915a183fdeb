#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime.hpp"

using namespace quorvin_lib::runtime;
using namespace std::chrono_literals;

TEST(Runtime, TasksGiveTheirValuesAndFailuresTheirDescription) {
    Executor ex(2);
    auto value = ex.spawn([] { return 41 + 1; });
    auto nothing = ex.spawn([] {});
    auto broken = ex.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(value.join().value(), 42);
    EXPECT_TRUE(nothing.join().has_value());
    auto r = broken.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("boom"), std::string::npos);
    // A result can be read more than once, from any copy.
    auto copy = value;
    EXPECT_EQ(copy.join().value(), 42);
}

TEST(Runtime, BlockingWorkDoesNotStarveTheWorkers) {
    Executor ex(2);
    std::atomic<bool> release{false};
    std::vector<Task<void>> blocked;
    for (int i = 0; i < 20; ++i) {
        blocked.push_back(ex.spawn_blocking([&] {
            while (!release) std::this_thread::sleep_for(1ms);
        }));
    }
    // Twenty blocking jobs are running; a worker task still runs at once.
    auto quick = ex.spawn([] { return 7; });
    EXPECT_EQ(quick.join().value(), 7);
    release = true;
    for (auto& b : blocked) EXPECT_TRUE(b.join().has_value());
}

TEST(Runtime, LimiterRunsAtMostItsPermitsAndEveryTask) {
    Executor ex(2);
    Limiter limiter(ex.blocking_pool(), 8);
    std::atomic<int> running{0}, most{0}, done{0};
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 40; ++i) {
        tasks.push_back(limiter.start([&, i] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --running;
            ++done;
            return i;
        }));
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(tasks[i].join().value(), i);
    EXPECT_EQ(done.load(), 40);
    EXPECT_EQ(most.load(), 8);
}

TEST(Runtime, AFailingTaskGivesItsPermitBack) {
    Executor ex(2);
    Limiter limiter(ex.blocking_pool(), 1);
    auto bad = limiter.start([]() -> int { throw std::logic_error("bug"); });
    auto good = limiter.start([] { return 1; });
    EXPECT_FALSE(bad.join().has_value());
    EXPECT_EQ(good.join().value(), 1);
}

TEST(Runtime, DestroyingTheExecutorFinishesQueuedWork) {
    std::atomic<int> done{0};
    {
        Executor ex(1);
        for (int i = 0; i < 10; ++i) ex.spawn([&] { ++done; });
        for (int i = 0; i < 10; ++i) ex.spawn_blocking([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 20);
}
