#include "platform/runtime/parallel.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace {
using namespace std::chrono_literals;

TEST(ParallelPool, CoversEveryIndexOnce) {
    runtime::ParallelPool pool(4);
    for (std::size_t n : {0u, 1u, 3u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        pool.for_each(n, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    }
    const auto squares = pool.map(10, [](std::size_t i) { return i * i; });
    EXPECT_EQ(squares[9], 81u);
}

TEST(ParallelPool, StopsStartingItemsAfterTheFirstFailure) {
    runtime::ParallelPool pool(4);
    std::atomic<int> begun{0};
    try {
        pool.for_each(100000, [&](std::size_t i) {
            ++begun;
            if (i == 5) throw base::Error("item 5 failed");
            std::this_thread::sleep_for(200us);
        });
        FAIL() << "the failure must be returned";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "item 5 failed");
    }
    // Generous for a loaded machine: without the stop flag all 100000 would run.
    EXPECT_LT(begun.load(), 10000) << "items after the failure must not be started";
}

TEST(ParallelPool, NestedLoopsAndConcurrentCallers) {
    runtime::ParallelPool pool(3);
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            pool.for_each(20, [&](std::size_t) {
                pool.for_each(10, [&](std::size_t j) { total += static_cast<long>(j); });
            });
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 3L * 20 * 45);
}
// Workers that have gone to sleep wake for the next loop, back-to-back loops
// hand off without losing one, and pools shut down whether their threads
// poll or sleep.
TEST(ParallelPool, WakesFromSleepRunsBackToBackAndShutsDown) {
    runtime::ParallelPool pool(4);
    for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(2ms);  // longer than the threads poll
        std::atomic<long> sum{0};
        pool.for_each(64, [&](std::size_t i) { sum += static_cast<long>(i); });
        ASSERT_EQ(sum.load(), 64L * 63 / 2) << "round " << round;
    }
    std::atomic<long> count{0};
    for (int i = 0; i < 5000; ++i) pool.for_ranges(16, 1, [&](std::size_t b, std::size_t e) { count += static_cast<long>(e - b); });
    EXPECT_EQ(count.load(), 5000L * 16);
    for (int i = 0; i < 50; ++i) {
        runtime::ParallelPool p(3);
        std::atomic<int> hits{0};
        p.for_each(8, [&](std::size_t) { ++hits; });
        ASSERT_EQ(hits.load(), 8);
        if (i % 2) std::this_thread::sleep_for(1ms);
    }
}
}  // namespace
