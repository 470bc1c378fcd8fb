#pragma once
// Sleeps and delayed calls.

#include "platform/base/unique_function.hpp"
#include "platform/runtime/waitable.hpp"

#include <atomic>
#include <thread>

namespace runtime {

inline void sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }
inline void sleep_until(Deadline d) { std::this_thread::sleep_until(d); }

// A call scheduled with `call_after`; cancelling stops it if it has not begun.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() {
        if (cancelled_) cancelled_->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Runs `f` as a task once `delay` has passed.
TimerHandle call_after(Clock::duration delay, base::UniqueFunction<void()> f);

}  // namespace runtime
