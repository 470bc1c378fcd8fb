#include "platform/runtime/parallel.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <thread>

namespace {
using namespace std::chrono_literals;

TEST(ParallelPool, CoversEveryIndexOnce) {
    runtime::ParallelPool pool(4);
    for (std::size_t n : {0u, 1u, 3u, 5u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        pool.for_each(n, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
        for (std::size_t grain : {1u, 7u}) {
            std::vector<std::atomic<int>> sliced(n);
            pool.for_slices(n, grain, [&](std::size_t b, std::size_t e) {
                EXPECT_LE(e - b, grain);
                for (std::size_t i = b; i < e; ++i) ++sliced[i];
            });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sliced[i].load(), 1) << "sliced, n " << n << " grain " << grain << " at " << i;
        }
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

// Every item of a sliced loop waits until all have begun, so no thread can
// help with another's slice: each slice runs on its own thread, the first on
// the caller, and the same thread again on the next call.
TEST(ParallelPool, SlicesRunOnTheSameThreadEveryCall) {
    constexpr std::size_t kThreads = 4;
    runtime::ParallelPool pool(kThreads);
    std::vector<std::thread::id> first(kThreads);
    for (int call = 0; call < 3; ++call) {
        std::atomic<std::size_t> begun{0};
        std::vector<std::thread::id> ran(kThreads);
        pool.for_slices(kThreads, 1, [&](std::size_t b, std::size_t) {
            ran[b] = std::this_thread::get_id();
            ++begun;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (begun.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        });
        ASSERT_EQ(begun.load(), kThreads);
        EXPECT_EQ(ran[0], std::this_thread::get_id()) << "call " << call;
        for (std::size_t i = 1; i < kThreads; ++i)
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ran[i], ran[j]) << "call " << call;
        if (call == 0) first = ran;
        EXPECT_EQ(ran, first) << "call " << call;
    }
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

// The process-wide pool's size, checked in a child process (the pool starts
// once per process): the child re-runs this binary under a restricted
// affinity mask and environment, and reports through its exit status.
TEST(ProcessPool, SizedByAffinityEnvironmentOrCall) {
    if (const char* expect = std::getenv("PV_POOL_CHILD_EXPECT")) {
        const std::size_t want = std::strtoul(expect, nullptr, 10);
        if (std::getenv("PV_POOL_CHILD_SET")) runtime::set_parallel_threads(want);
        const std::size_t workers_before = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
        const std::size_t threads = runtime::parallel_pool().threads();
        const std::size_t workers_after = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
        EXPECT_EQ(threads, want);
        EXPECT_EQ(runtime::parallel_threads(), want);
        EXPECT_EQ(workers_after - workers_before, want - 1) << "threads started beside the caller";
        if (want > 1) {
            EXPECT_THROW(runtime::set_parallel_threads(want - 1), base::Error);
        }
        EXPECT_NO_THROW(runtime::set_parallel_threads(want));
        return;
    }
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two processors";
    EXPECT_EQ(runtime::available_processors(), static_cast<std::size_t>(CPU_COUNT(&mine)));
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), ++picked;

    struct Case {
        const char* name;
        const char* env_threads;  // PV_NUM_THREADS, or nullptr
        bool set_by_call;
        const char* expect;
    };
    const Case cases[] = {
        {"affinity of two processors", nullptr, false, "2"},
        {"environment over affinity", "3", false, "3"},
        {"unusable environment value ignored", "many", false, "2"},
        {"zero ignored", "0", false, "2"},
        {"call over environment", "3", true, "5"},
    };
    for (const Case& c : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (sched_setaffinity(0, sizeof(two), &two) != 0) _exit(90);
            if (c.env_threads) setenv("PV_NUM_THREADS", c.env_threads, 1);
            else unsetenv("PV_NUM_THREADS");
            setenv("PV_POOL_CHILD_EXPECT", c.expect, 1);
            if (c.set_by_call) setenv("PV_POOL_CHILD_SET", "1", 1);
            execl("/proc/self/exe", "runtime_tests", "--gtest_filter=ProcessPool.SizedByAffinityEnvironmentOrCall",
                  static_cast<char*>(nullptr));
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    }
}
