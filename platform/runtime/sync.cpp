#include "platform/runtime/notify.hpp"
#include "platform/runtime/sync.hpp"

namespace runtime {

void Notify::notify_one() {
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    cv_.notify_one();
    wakers_.wake_all();
}

void Notify::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return permit_; });
    permit_ = false;
}

bool Notify::wait_until(Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
}

bool Notify::try_take() {
    std::lock_guard lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
}

bool Notify::ready() const {
    std::lock_guard lock(mutex_);
    return permit_;
}

void Semaphore::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && permits_ > 0; });
    --permits_;
    ++serving_;
    lock.unlock();
    cv_.notify_all();
}

bool Semaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    // Queued waiters come first.
    if (serving_ != next_ticket_ || permits_ == 0) return false;
    --permits_;
    ++next_ticket_;
    ++serving_;
    return true;
}

void Semaphore::release(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        permits_ += count;
    }
    cv_.notify_all();
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

void FairMutex::lock() { semaphore_.acquire(); }
bool FairMutex::try_lock() { return semaphore_.try_acquire(); }
void FairMutex::unlock() { semaphore_.release(); }

}  // namespace runtime
