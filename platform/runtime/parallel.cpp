#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace runtime {
namespace {
thread_local bool t_on_pool_thread = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// How long an idle thread polls before it sleeps: back-to-back loops then
// start without a wake-up through the kernel.
constexpr auto kSpin = std::chrono::microseconds(200);

// Polls `ready` for at most kSpin; true once it holds.
template <typename F>
bool spin_until(F&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
    }
}
}  // namespace

struct ParallelPool::Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::atomic<int> active{0};  // changed under Shared::mutex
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
    // Bumped under the mutex whenever a job is queued or the pool shuts down.
    std::atomic<std::uint64_t> epoch{0};
    std::vector<std::thread> workers;
};

ParallelPool::ParallelPool(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)), shared_(std::make_shared<Shared>()) {
    for (std::size_t i = 1; i < threads_; ++i) shared_->workers.emplace_back([this] { worker(); });
}

ParallelPool::~ParallelPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutdown = true;
        shared_->epoch.fetch_add(1);
    }
    shared_->cv.notify_all();
    for (auto& t : shared_->workers) t.join();
}

bool ParallelPool::on_pool_thread() { return t_on_pool_thread; }

void ParallelPool::worker() {
    t_on_pool_thread = true;
    Shared& sh = *shared_;
    std::unique_lock lock(sh.mutex);
    while (true) {
        if (sh.shutdown) return;
        if (sh.jobs.empty()) {
            const std::uint64_t seen = sh.epoch.load();
            lock.unlock();
            const bool woke = spin_until([&] { return sh.epoch.load(std::memory_order_acquire) != seen; });
            lock.lock();
            if (!woke) sh.cv.wait(lock, [&] { return sh.shutdown || !sh.jobs.empty(); });
            continue;
        }
        std::shared_ptr<Job> job = sh.jobs.front();
        if (job->exhausted()) {
            sh.jobs.pop_front();
            continue;
        }
        job->active.fetch_add(1);
        lock.unlock();
        job->work();
        lock.lock();
        if (job->active.fetch_sub(1) == 1) job->done.notify_all();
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
        job->active.store(1);  // the caller
        shared_->jobs.push_back(job);
        shared_->epoch.fetch_add(1);
    }
    shared_->cv.notify_all();
    // The caller counts as a pool thread while it works, so that loops nested
    // in the body run inline instead of queueing behind this one.
    t_on_pool_thread = true;
    job->work();
    t_on_pool_thread = false;
    {
        std::lock_guard lock(shared_->mutex);
        auto& jobs = shared_->jobs;
        jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
        job->active.fetch_sub(1);
    }
    // No thread joins the job once it is off the queue: wait for those in it.
    if (!spin_until([&] { return job->active.load(std::memory_order_acquire) == 0; })) {
        std::unique_lock lock(shared_->mutex);
        job->done.wait(lock, [&] { return job->active.load() == 0; });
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
