#include "platform/runtime/channel.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
using namespace std::chrono_literals;
using runtime::RecvStatus;
using runtime::SendStatus;

TEST(Channel, BoundedSendWaitsAtCapacityAndResumes) {
    auto [tx, rx] = runtime::channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    int v = 3;
    EXPECT_EQ(tx.try_send(v), SendStatus::Full);
    EXPECT_EQ(v, 3) << "a refused value stays with the caller";

    std::atomic<bool> sent{false};
    auto sender = runtime::spawn([&, tx = tx] {
        auto t = tx;
        t.send(3);
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load()) << "send must wait while the channel is full";
    EXPECT_EQ(rx.recv(), 1);
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ClosedAndDrainedEndsReceiving) {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    tx.send("a");
    auto tx2 = tx;
    tx2.send("b");
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.recv(), "a");
    std::string out;
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Ok);
    EXPECT_EQ(out, "b");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Closed);
    EXPECT_EQ(rx.recv_until(out, runtime::deadline_after(10ms)), RecvStatus::Closed);
}

TEST(Channel, DroppedReceiverMakesSendFail) {
    auto [tx, rx] = runtime::channel<int>(1);
    tx.send(1);
    // A sender blocked on a full channel is released by the receiver's end.
    auto blocked = runtime::spawn([tx = tx]() mutable { return tx.send(2); });
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(blocked.join());
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, RecvWithDeadline) {
    auto [tx, rx] = runtime::channel<int>(4);
    int out = 0;
    const auto start = runtime::Clock::now();
    EXPECT_EQ(rx.recv_until(out, runtime::deadline_after(30ms)), RecvStatus::Timeout);
    EXPECT_GE(runtime::Clock::now() - start, 30ms);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
    runtime::call_after(10ms, [tx = tx]() mutable { tx.send(7); });
    EXPECT_EQ(rx.recv_until(out, runtime::deadline_after(5s)), RecvStatus::Ok);
    EXPECT_EQ(out, 7);
}

TEST(Oneshot, ValueOrSenderGone) {
    {
        auto [tx, rx] = runtime::oneshot<int>();
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(rx.recv(), 5);
    }
    {
        auto [tx, rx] = runtime::oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.recv(), std::nullopt);
    }
    {
        auto [tx, rx] = runtime::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Notify, RememberedWhenNobodyWaits) {
    runtime::Notify n;
    n.notify_one();
    n.notify_one();  // at most one is kept
    EXPECT_TRUE(n.wait_until(runtime::deadline_after(1s)));
    EXPECT_FALSE(n.wait_until(runtime::deadline_after(20ms)));
    auto waiter = runtime::spawn([&] { n.wait(); });
    std::this_thread::sleep_for(20ms);
    n.notify_one();
    EXPECT_TRUE(waiter.wait_until(runtime::deadline_after(5s)));
    waiter.join();
}

TEST(Select, FirstOfTwoEvents) {
    auto [tx, rx] = runtime::channel<int>(4);
    runtime::Notify wake;
    EXPECT_EQ(runtime::select({&rx, &wake}, runtime::deadline_after(20ms)), std::nullopt);
    runtime::call_after(10ms, [&wake] { wake.notify_one(); });
    EXPECT_EQ(runtime::select({&rx, &wake}), 1u);
    EXPECT_TRUE(wake.try_take());
    runtime::call_after(10ms, [tx = tx]() mutable { tx.send(1); });
    EXPECT_EQ(runtime::select({&rx, &wake}), 0u);
    EXPECT_EQ(rx.recv(), 1);
    // Both ready: the first listed wins.
    tx.send(2);
    wake.notify_one();
    EXPECT_EQ(runtime::select({&rx, &wake}), 0u);
    // Every sender gone also makes a receiver ready.
    rx.recv();
    { auto gone = std::move(tx); }
    wake.try_take();
    EXPECT_EQ(runtime::select({&wake, &rx}), 1u);
}
}  // namespace
