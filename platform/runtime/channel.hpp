#pragma once
// Multi-producer channels (bounded and unbounded) and one-shot channels.
//
// A channel closes for its receiver when every sender is gone (after the
// buffered values are taken), and for its senders when the receiver is gone
// or closed.

#include "platform/base/error.hpp"
#include "platform/runtime/waitable.hpp"

#include <deque>
#include <utility>

namespace runtime {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Ok, Empty, Closed, Timeout };

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_open = true;
    WakerList wakers;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    bool valid() const { return state_ != nullptr; }

    // Waits while the channel is full; false when the receiver is gone.
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->receiver_open || !state_->full(); });
        if (!state_->receiver_open) return false;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        notify();
        return true;
    }

    // Like `send`, but gives up at the deadline (Full).
    SendStatus send_until(T& value, Deadline deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->not_full.wait_until(lock, deadline, [&] { return !state_->receiver_open || !state_->full(); }))
            return SendStatus::Full;
        if (!state_->receiver_open) return SendStatus::Closed;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        notify();
        return SendStatus::Ok;
    }

    // Never waits; `value` is moved from only when the status is Ok.
    SendStatus try_send(T& value) {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_open) return SendStatus::Closed;
        if (state_->full()) return SendStatus::Full;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        notify();
        return SendStatus::Ok;
    }
    SendStatus try_send(T&& value) { return try_send(value); }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_open;
    }

    std::size_t capacity() const { return state_->capacity; }

private:
    void notify() {
        state_->not_empty.notify_one();
        state_->wakers.wake_all();
    }
    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->not_empty.notify_all();
            state_->wakers.wake_all();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver final : public Waitable {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() override { close(); }

    bool valid() const { return state_ != nullptr; }

    // The next value; nullopt once every sender is gone and nothing is left.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    RecvStatus try_recv(T& out) {
        std::unique_lock lock(state_->mutex);
        if (state_->queue.empty()) return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        out = std::move(*take(lock));
        return RecvStatus::Ok;
    }

    RecvStatus recv_until(T& out, Deadline deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->not_empty.wait_until(lock, deadline,
                                          [&] { return !state_->queue.empty() || state_->senders == 0; }))
            return RecvStatus::Timeout;
        if (state_->queue.empty()) return RecvStatus::Closed;
        out = std::move(*take(lock));
        return RecvStatus::Ok;
    }

    // Refuses further sends; values already buffered can still be received.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
        }
        state_->not_full.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    bool ready() const override {
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->senders == 0;
    }
    void subscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.add(w); }
    void unsubscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.remove(w); }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` values (capacity > 0).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) base::panic("bounded channel requires a capacity greater than 0");
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---- one-shot channels

namespace detail {
template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WakerList wakers;
};
}  // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Sends the one value; false when the receiver is gone.
    bool send(T value) {
        if (!state_) base::panic("one-shot sender used twice");
        auto s = std::move(state_);
        bool ok;
        {
            std::lock_guard lock(s->mutex);
            ok = !s->receiver_gone;
            if (ok) s->value.emplace(std::move(value));
            s->sender_gone = true;
        }
        s->cv.notify_all();
        s->wakers.wake_all();
        return ok;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        state_->wakers.wake_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver final : public Waitable {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value; nullopt when the sender went away without sending.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->sender_gone; });
        return std::move(state_->value);
    }

    RecvStatus recv_until(T& out, Deadline deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_until(lock, deadline, [&] { return state_->sender_gone; })) return RecvStatus::Timeout;
        if (!state_->value) return RecvStatus::Closed;
        out = std::move(*state_->value);
        state_->value.reset();
        return RecvStatus::Ok;
    }

    RecvStatus try_recv(T& out) {
        std::lock_guard lock(state_->mutex);
        if (!state_->sender_gone) return RecvStatus::Empty;
        if (!state_->value) return RecvStatus::Closed;
        out = std::move(*state_->value);
        state_->value.reset();
        return RecvStatus::Ok;
    }

    bool ready() const override {
        std::lock_guard lock(state_->mutex);
        return state_->sender_gone;
    }
    void subscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.add(w); }
    void unsubscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.remove(w); }

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace runtime
