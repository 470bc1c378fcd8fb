#include "platform/runtime/waitable.hpp"

namespace runtime {

std::optional<std::size_t> select(std::initializer_list<Waitable*> sources, std::optional<Deadline> deadline) {
    auto waker = std::make_shared<detail::Waker>();
    for (Waitable* s : sources) s->subscribe(waker);
    std::optional<std::size_t> result;
    bool timed_out = false;
    while (true) {
        {
            std::lock_guard lock(waker->mutex);
            waker->woken = false;
        }
        std::size_t i = 0;
        for (Waitable* s : sources) {
            if (s->ready()) {
                result = i;
                break;
            }
            ++i;
        }
        if (result || timed_out) break;
        std::unique_lock lock(waker->mutex);
        if (deadline) {
            // On time-out look once more, so a source ready at the deadline still counts.
            if (!waker->cv.wait_until(lock, *deadline, [&] { return waker->woken; })) timed_out = true;
        } else {
            waker->cv.wait(lock, [&] { return waker->woken; });
        }
    }
    for (Waitable* s : sources) s->unsubscribe(waker);
    return result;
}

}  // namespace runtime
