#pragma once
// Wakes one waiter; a notification given while nobody waits is remembered
// (at most one) and taken by the next wait.

#include "platform/runtime/waitable.hpp"

namespace runtime {

class Notify final : public Waitable {
public:
    void notify_one();
    void wait();
    // False when the deadline passed without a notification.
    bool wait_until(Deadline deadline);
    // Takes a stored notification without waiting.
    bool try_take();

    bool ready() const override;
    void subscribe(const std::shared_ptr<detail::Waker>& w) override { wakers_.add(w); }
    void unsubscribe(const std::shared_ptr<detail::Waker>& w) override { wakers_.remove(w); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
    detail::WakerList wakers_;
};

}  // namespace runtime
