#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

TEST(Locks, TryLockFailsWhileHeld) {
    runtime::Mutex<int> m(1);
    {
        auto g = m.lock();
        *g = 2;
        auto other = runtime::spawn([&] { return m.try_lock().has_value(); });
        EXPECT_FALSE(other.join());
    }
    EXPECT_EQ(**m.try_lock(), 2);

    runtime::RwLock<std::vector<int>> rw;
    rw.write()->push_back(1);
    {
        auto r1 = rw.read();
        auto r2 = rw.try_read();
        EXPECT_TRUE(r2.has_value()) << "readers share";
        auto w = runtime::spawn([&] { return rw.try_write().has_value(); });
        EXPECT_FALSE(w.join());
    }
    EXPECT_EQ(rw.read()->size(), 1u);
}

TEST(Semaphore, WaitersServedInArrivalOrder) {
    runtime::Semaphore sem(0);
    std::mutex m;
    std::vector<int> order;
    std::vector<runtime::JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) {
        hs.push_back(runtime::spawn([&, i] {
            sem.acquire();
            std::lock_guard lock(m);
            order.push_back(i);
        }));
        // Each waiter queues before the next one starts.
        ASSERT_TRUE(pv_testing::eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(sem.try_acquire()) << "queued waiters come first";
    for (int i = 0; i < 4; ++i) {
        sem.release();
        ASSERT_TRUE(pv_testing::eventually([&] {
            std::lock_guard lock(m);
            return order.size() == static_cast<std::size_t>(i + 1);
        }));
    }
    for (auto& h : hs) h.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Timer, CallsAfterDelayUnlessCancelled) {
    std::atomic<int> calls{0};
    const auto start = runtime::Clock::now();
    std::atomic<runtime::Clock::time_point> at{};
    runtime::call_after(30ms, [&] {
        at = runtime::Clock::now();
        ++calls;
    });
    auto cancelled = runtime::call_after(200ms, [&] { calls += 100; });
    cancelled.cancel();
    ASSERT_TRUE(pv_testing::eventually([&] { return calls.load() >= 1; }));
    EXPECT_GE(at.load() - start, 30ms);
    std::this_thread::sleep_until(start + 300ms);
    EXPECT_EQ(calls.load(), 1);
}
}  // namespace
