#include "platform/runtime/task.hpp"

#include "platform/log/log.hpp"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <thread>

namespace runtime {
namespace {

constexpr std::string_view kLogTarget = "runtime";

// A pool that grows by one worker whenever a job arrives and no worker is
// idle; idle workers retire after a while.
class TaskPool {
public:
    void submit(base::UniqueFunction<void()> job) {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            if (idle_ < queue_.size()) {
                ++threads_;
                start = true;
            }
        }
        if (start) {
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (queue_.empty()) {
                ++idle_;
                const bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = {};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<base::UniqueFunction<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

TaskPool& pool() {
    // Never destroyed: detached workers may still run while the process exits.
    static TaskPool* p = new TaskPool;
    return *p;
}

struct ThreadStart {
    base::UniqueFunction<void()> body;
    std::string name;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

namespace detail {

void submit(base::UniqueFunction<void()> job) { pool().submit(std::move(job)); }

void log_task_end(std::string_view where, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Panic& p) {
        PV_ERROR("{} panicked: {}", where, p.what());
    } catch (const base::Error&) {
        // An ordinary failure: a value for whoever joins.
    } catch (const std::exception& e) {
        PV_ERROR("{} ended by an unexpected exception: {}", where, e.what());
    } catch (...) {
        PV_ERROR("{} ended by an unknown exception", where);
    }
}

void start_thread(const ThreadOptions& options, base::UniqueFunction<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size != 0) {
        const int rc = pthread_attr_setstacksize(&attr, options.stack_size);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            throw base::Error(std::strerror(rc));
        }
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{std::move(body), options.name};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        throw base::Error(std::strerror(rc));
    }
}

}  // namespace detail

std::size_t pool_thread_count() { return pool().threads(); }

}  // namespace runtime
