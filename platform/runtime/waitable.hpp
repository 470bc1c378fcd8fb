#pragma once
// Waiting on whichever of several events comes first.
//
// Channels' receivers, one-shot receivers, notify objects and join handles are
// `Waitable`: `select` blocks until one of them is ready (a value or a closing
// to take, a stored permit, a finished task) and says which, without taking it.

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_after(Clock::duration d) { return Clock::now() + d; }

namespace detail {

// Woken by the sources a `select` watches.
struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        cv.notify_all();
    }
};

// The watchers of one source; the owner calls `wake_all` after every change
// that can make the source ready.
class WakerList {
public:
    void add(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(mutex_);
        wakers_.push_back(w);
    }
    void remove(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(mutex_);
        for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
            if (*it == w) {
                wakers_.erase(it);
                return;
            }
        }
    }
    void wake_all() {
        std::vector<std::shared_ptr<Waker>> copy;
        {
            std::lock_guard lock(mutex_);
            if (wakers_.empty()) return;
            copy = wakers_;
        }
        for (auto& w : copy) w->wake();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace detail

class Waitable {
public:
    virtual ~Waitable() = default;
    // True when a wait on this source would return at once.
    virtual bool ready() const = 0;
    virtual void subscribe(const std::shared_ptr<detail::Waker>& waker) = 0;
    virtual void unsubscribe(const std::shared_ptr<detail::Waker>& waker) = 0;
};

// Index of the first ready source (in argument order), or nullopt when the
// deadline passes first.
std::optional<std::size_t> select(std::initializer_list<Waitable*> sources,
                                  std::optional<Deadline> deadline = std::nullopt);

}  // namespace runtime
