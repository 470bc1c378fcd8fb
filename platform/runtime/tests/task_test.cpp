#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {
using namespace std::chrono_literals;

TEST(Task, ResultAndFailuresReachTheJoin) {
    EXPECT_EQ(runtime::spawn([] { return 41 + 1; }).join(), 42);
    EXPECT_EQ(runtime::block_on([] { return std::string("done"); }), "done");
    auto failing = runtime::spawn([]() -> int { throw base::Error("backend unreachable"); });
    try {
        failing.join();
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "backend unreachable");
    }
}

TEST(Task, PanicEndsOnlyItsTaskIsLoggedAndSurfacesAtJoin) {
    pv_testing::LogCapture capture;
    auto h = runtime::spawn([] { base::panic("Must have at least 1 element."); });
    EXPECT_THROW(h.join(), base::Panic);
    EXPECT_TRUE(capture.contains("panicked: Must have at least 1 element."));
    // The pool still runs tasks afterwards.
    EXPECT_EQ(runtime::spawn([] { return 1; }).join(), 1);
}

TEST(Task, BlockingTasksDoNotStarveEachOther) {
    // Every task waits for the last one to start: a fixed-size pool would deadlock.
    constexpr int kTasks = 64;
    std::atomic<int> started{0};
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(runtime::spawn([&] {
            ++started;
            while (started.load() < kTasks) std::this_thread::sleep_for(1ms);
        }));
    }
    for (auto& h : handles) EXPECT_TRUE(h.wait_until(runtime::deadline_after(10s)));
    for (auto& h : handles) h.join();
}

TEST(Thread, NamedThreadWithStackSize) {
    auto h = runtime::spawn_thread({.name = "context", .stack_size = 8 * 1024 * 1024}, [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    });
    EXPECT_EQ(h.join(), "context");
    EXPECT_THROW(runtime::spawn_thread({.name = "bad", .stack_size = 1}, [] {}), base::Error);
}
}  // namespace
