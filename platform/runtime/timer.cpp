#include "platform/runtime/timer.hpp"

#include "platform/runtime/task.hpp"

#include <map>

namespace runtime {
namespace {

struct Entry {
    std::shared_ptr<std::atomic<bool>> cancelled;
    base::UniqueFunction<void()> f;
};

// One thread holds the pending calls in deadline order.
class TimerThread {
public:
    TimerThread() {
        std::thread([this] { run(); }).detach();
    }
    void add(Deadline at, Entry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(at, std::move(entry));
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (entries_.empty()) {
                cv_.wait(lock, [&] { return !entries_.empty(); });
                continue;
            }
            const Deadline first = entries_.begin()->first;
            if (Clock::now() < first) {
                cv_.wait_until(lock, first);
                continue;
            }
            auto node = entries_.extract(entries_.begin());
            lock.unlock();
            Entry e = std::move(node.mapped());
            if (!e.cancelled->load()) {
                spawn([e = std::move(e)]() mutable {
                    if (!e.cancelled->load()) e.f();
                });
            }
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Deadline, Entry> entries_;
};

TimerThread& timer_thread() {
    static TimerThread* t = new TimerThread;
    return *t;
}

}  // namespace

TimerHandle call_after(Clock::duration delay, base::UniqueFunction<void()> f) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timer_thread().add(Clock::now() + delay, Entry{cancelled, std::move(f)});
    return TimerHandle(cancelled);
}

}  // namespace runtime
