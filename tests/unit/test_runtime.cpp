#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/runtime.hpp"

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
    // Every task holds its permit until the test lets go, so the number of
    // tasks that have entered is the number of permits given out.
    constexpr int kTasks = 40;
    Executor ex(2);
    Limiter limiter(ex.blocking_pool(), 8);
    std::latch eight_inside(8);
    std::latch release(1);
    std::atomic<int> entered{0};
    std::vector<Task<int>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(limiter.start([&, i] {
            if (++entered <= 8) eight_inside.count_down();
            release.wait();
            return i;
        }));
    }
    // Opens only while eight tasks are inside at once.
    eight_inside.wait();
    // The pool is first in, first out: once this marker has run, every job it
    // was handed before has been taken by a thread, so a ninth task let
    // through would have entered by now.
    std::latch marker(1);
    ex.blocking_pool().post([&] { marker.count_down(); });
    marker.wait();
    EXPECT_EQ(entered.load(), 8);

    release.count_down();
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(tasks[i].join().value(), i);
    EXPECT_EQ(entered.load(), kTasks);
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
