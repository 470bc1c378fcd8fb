#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace runtime {
namespace {
thread_local bool t_on_pool_thread = false;
}

struct ParallelPool::Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    int active = 0;  // guarded by Shared::mutex
    std::condition_variable done;

    bool exhausted() const { return stop.load() || next.load() >= n; }

    void work() {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t begin = next.fetch_add(grain);
            if (begin >= n) return;
            const std::size_t end = std::min(n, begin + grain);
            try {
                (*body)(begin, end);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                stop.store(true);
            }
        }
    }
};

struct ParallelPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> jobs;
    bool shutdown = false;
    std::vector<std::thread> workers;
};

ParallelPool::ParallelPool(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)), shared_(std::make_shared<Shared>()) {
    for (std::size_t i = 1; i < threads_; ++i) shared_->workers.emplace_back([this] { worker(); });
}

ParallelPool::~ParallelPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutdown = true;
    }
    shared_->cv.notify_all();
    for (auto& t : shared_->workers) t.join();
}

bool ParallelPool::on_pool_thread() { return t_on_pool_thread; }

void ParallelPool::worker() {
    t_on_pool_thread = true;
    std::unique_lock lock(shared_->mutex);
    while (true) {
        shared_->cv.wait(lock, [&] { return shared_->shutdown || !shared_->jobs.empty(); });
        if (shared_->shutdown) return;
        std::shared_ptr<Job> job = shared_->jobs.front();
        if (job->exhausted()) {
            shared_->jobs.pop_front();
            continue;
        }
        ++job->active;
        lock.unlock();
        job->work();
        lock.lock();
        if (--job->active == 0) job->done.notify_all();
    }
}

void ParallelPool::for_ranges(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(1, grain);
    if (threads_ == 1 || t_on_pool_thread || n <= grain) {
        for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    job->grain = grain;
    {
        std::lock_guard lock(shared_->mutex);
        job->active = 1;  // the caller
        shared_->jobs.push_back(job);
    }
    shared_->cv.notify_all();
    // The caller counts as a pool thread while it works, so that loops nested
    // in the body run inline instead of queueing behind this one.
    t_on_pool_thread = true;
    job->work();
    t_on_pool_thread = false;
    {
        std::unique_lock lock(shared_->mutex);
        auto& jobs = shared_->jobs;
        jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
        --job->active;
        job->done.wait(lock, [&] { return job->active == 0; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

ParallelPool& parallel_pool() {
    static ParallelPool* pool = [] {
        return new ParallelPool(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return *pool;
}

}  // namespace runtime
