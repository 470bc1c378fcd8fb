#pragma once
// Tasks on the shared runtime, and named threads.
//
// `spawn` runs a function on the runtime's thread pool, which starts a new
// worker whenever every worker is busy, so tasks may block (on channels, locks,
// the network) without starving each other. A task's result, or the exception
// that ended it, is handed to whoever joins its handle; a panic is also logged
// where it ended the task. Dropping a handle detaches the task.

#include "platform/base/error.hpp"
#include "platform/base/unique_function.hpp"
#include "platform/runtime/waitable.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace runtime {

namespace detail {

struct TaskStateBase {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    WakerList wakers;
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
        wakers.wake_all();
    }
};

template <typename T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {};

// Runs `job` on the shared pool.
void submit(base::UniqueFunction<void()> job);

// Logs a panic or unexpected exception at the top of the task or thread it ended.
void log_task_end(std::string_view where, std::exception_ptr error);

template <typename F, typename T>
base::UniqueFunction<void()> make_job(std::shared_ptr<TaskState<T>> state, F&& f, std::string where) {
    return [state = std::move(state), f = std::forward<F>(f), where = std::move(where)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                f();
            } else {
                state->value.emplace(f());
            }
        } catch (...) {
            state->error = std::current_exception();
            log_task_end(where, state->error);
        }
        state->finish();
    };
}

}  // namespace detail

template <typename T>
class JoinHandle final : public Waitable {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    bool valid() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Waits until the task ends; false when the deadline passed first.
    bool wait_until(Deadline deadline) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
    }

    // Waits for the task and gives its result, or rethrows what ended it.
    T join() {
        if (!state_) base::panic("join on an empty task handle");
        auto state = std::move(state_);
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->done; });
        }
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }

    bool ready() const override { return is_finished(); }
    void subscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.add(w); }
    void unsubscribe(const std::shared_ptr<detail::Waker>& w) override { state_->wakers.remove(w); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <typename F>
auto spawn(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::submit(detail::make_job<F, T>(state, std::forward<F>(f), "task"));
    return JoinHandle<T>(state);
}

// Runs `f` on the runtime and waits for it, from a thread outside the runtime.
template <typename F>
auto block_on(F&& f) {
    return spawn(std::forward<F>(f)).join();
}

struct ThreadOptions {
    std::string name;           // at most 15 characters are shown by the system
    std::size_t stack_size = 0; // 0: the system's default
};

namespace detail {
// Starts a detached system thread; throws base::Error with the system's reason
// when it cannot be created.
void start_thread(const ThreadOptions& options, base::UniqueFunction<void()> body);
}

// Runs `f` on a new system thread of its own (for long-lived loops such as an
// engine, or when a particular stack size is needed).
template <typename F>
auto spawn_thread(const ThreadOptions& options, F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::start_thread(options, detail::make_job<F, T>(state, std::forward<F>(f), "thread '" + options.name + "'"));
    return JoinHandle<T>(state);
}

// Number of workers the shared pool has started and not yet retired.
std::size_t pool_thread_count();

}  // namespace runtime
