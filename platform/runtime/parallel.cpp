#include "platform/runtime/parallel.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A lock for the job queue: its sections are a few instructions, and a
// contended std::mutex would put the threads through the kernel.
class SpinLock {
public:
    void lock() {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            for (int i = 0; flag_.load(std::memory_order_relaxed); ++i) {
                if (i < 256) cpu_relax();
                else std::this_thread::yield();
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};
}  // namespace

struct ParallelPool::Job {
    // A sliced job's part of [0, n), claimed from `next` up to `end`; each on
    // a cache line of its own.
    struct alignas(64) Slice {
        std::atomic<std::size_t> next{0};
        std::size_t end = 0;
    };

    explicit Job(std::size_t threads) : slices(std::make_unique<Slice[]>(threads)) {}

    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    // One slice per pool thread, of which the first `sliced` are in use; 0:
    // the whole loop is claimed from `next`.
    std::unique_ptr<Slice[]> slices;
    std::size_t sliced = 0;
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    // Threads inside the job, the caller included; the caller waits for 0.
    std::atomic<int> active{0};

    // Set up for a call; only while no thread can reach the job.
    void reset(const std::function<void(std::size_t, std::size_t)>& b, std::size_t items, std::size_t g,
               std::size_t slice_count) {
        body = &b;
        n = items;
        grain = g;
        next.store(0, std::memory_order_relaxed);
        sliced = slice_count;
        for (std::size_t s = 0; s < sliced; ++s) {
            slices[s].next.store(n * s / sliced, std::memory_order_relaxed);
            slices[s].end = n * (s + 1) / sliced;
        }
        stop.store(false, std::memory_order_relaxed);
        error = nullptr;
        active.store(1);  // the caller
    }

    bool exhausted() const {
        if (stop.load()) return true;
        if (sliced == 0) return next.load() >= n;
        for (std::size_t s = 0; s < sliced; ++s)
            if (slices[s].next.load() < slices[s].end) return false;
        return true;
    }

    // Runs what is left of the job; a sliced one from slice `index` on.
    void work(std::size_t index) {
        if (sliced == 0) {
            claim(next, n);
            return;
        }
        for (std::size_t i = 0; i < sliced; ++i) {
            Slice& s = slices[(index + i) % sliced];
            claim(s.next, s.end);
        }
    }

    // Runs ranges of `grain` claimed from `at` until it reaches `end`.
    void claim(std::atomic<std::size_t>& at, std::size_t end) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t begin = at.fetch_add(grain);
            if (begin >= end) return;
            try {
                (*body)(begin, std::min(end, begin + grain));
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                stop.store(true);
            }
        }
    }

    // Leaves the job; the last one out wakes a caller that sleeps on it. Jobs
    // are reused, never freed while the pool lives, so a late wake-up only
    // reaches a job that has moved on (its waiters check again).
    void leave() {
        if (active.fetch_sub(1, std::memory_order_acq_rel) == 1) active.notify_all();
    }
};

struct ParallelPool::Shared {
    SpinLock lock;
    // Under lock: the running jobs in order, and finished ones kept for reuse
    // (a call allocates nothing once the pool has served as many callers at
    // once before).
    std::vector<Job*> jobs;
    std::vector<std::unique_ptr<Job>> owned;
    std::vector<Job*> spare;
    std::atomic<bool> shutdown{false};
    // Bumped whenever a job is queued or the pool shuts down; idle threads
    // poll it, then sleep on it.
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<int> sleepers{0};
    std::vector<std::thread> workers;

    // Both sides use sequentially consistent order: a thread about to sleep
    // either sees the new epoch or is seen as a sleeper and woken.
    void bump() {
        epoch.fetch_add(1);
        if (sleepers.load() > 0) epoch.notify_all();
    }
    void sleep(std::uint32_t seen) {
        sleepers.fetch_add(1);
        while (epoch.load() == seen) epoch.wait(seen);
        sleepers.fetch_sub(1);
    }

    // A job to run, queued; under lock.
    Job* queue_spare(std::size_t threads) {
        if (spare.empty()) {
            owned.push_back(std::make_unique<Job>(threads));
            spare.push_back(owned.back().get());
            jobs.reserve(owned.size());
            spare.reserve(owned.size());
        }
        Job* job = spare.back();
        spare.pop_back();
        jobs.push_back(job);
        return job;
    }
};

ParallelPool::ParallelPool(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)), shared_(std::make_shared<Shared>()) {
    shared_->owned.reserve(4);
    shared_->spare.reserve(4);
    shared_->jobs.reserve(4);
    for (std::size_t i = 1; i < threads_; ++i) shared_->workers.emplace_back([this, i] { worker(i); });
}

ParallelPool::~ParallelPool() {
    shared_->shutdown.store(true);
    shared_->bump();
    for (auto& t : shared_->workers) t.join();
}

bool ParallelPool::on_pool_thread() { return t_on_pool_thread; }

void ParallelPool::worker(std::size_t index) {
    t_on_pool_thread = true;
    Shared& sh = *shared_;
    while (true) {
        // Read before looking at the queue, so that a job queued after the
        // look changes it.
        const std::uint32_t seen = sh.epoch.load(std::memory_order_acquire);
        if (sh.shutdown.load()) return;
        Job* job = nullptr;
        sh.lock.lock();
        for (Job* j : sh.jobs)
            if (!j->exhausted()) {
                job = j;
                job->active.fetch_add(1);
                break;
            }
        sh.lock.unlock();
        if (job) {
            job->work(index);
            job->leave();
            continue;
        }
        if (!spin_until([&] { return sh.epoch.load(std::memory_order_acquire) != seen; })) sh.sleep(seen);
    }
}

void ParallelPool::for_ranges(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    run(n, grain, false, body);
}

void ParallelPool::for_slices(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    run(n, grain, true, body);
}

void ParallelPool::run(std::size_t n, std::size_t grain, bool sliced,
                       const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(1, grain);
    if (threads_ == 1 || t_on_pool_thread || n <= grain) {
        for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
        return;
    }
    shared_->lock.lock();
    Job* job = shared_->queue_spare(threads_);
    job->reset(body, n, grain, sliced ? threads_ : 0);
    shared_->lock.unlock();
    shared_->bump();
    // The caller counts as a pool thread while it works, so that loops nested
    // in the body run inline instead of queueing behind this one.
    t_on_pool_thread = true;
    job->work(0);
    t_on_pool_thread = false;
    // No thread joins the job once it is off the queue: wait for those in it.
    shared_->lock.lock();
    auto& jobs = shared_->jobs;
    jobs.erase(std::find(jobs.begin(), jobs.end(), job));
    shared_->lock.unlock();
    job->leave();
    if (!spin_until([&] { return job->active.load(std::memory_order_acquire) == 0; })) {
        for (int v; (v = job->active.load(std::memory_order_acquire)) != 0;) job->active.wait(v);
    }
    std::exception_ptr error = std::move(job->error);
    shared_->lock.lock();
    shared_->spare.push_back(job);
    shared_->lock.unlock();
    if (error) std::rethrow_exception(error);
}

namespace {
constexpr std::string_view kLogTarget = "runtime";

std::mutex g_pool_mutex;
std::size_t g_requested = 0;                   // under g_pool_mutex; 0: the default
std::atomic<ParallelPool*> g_pool{nullptr};    // set once, under g_pool_mutex

std::size_t threads_from_environment() {
    const char* v = std::getenv("PV_NUM_THREADS");
    if (v == nullptr || *v == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || n > 4096 || *v == '-' || *v == '+') {
        PV_WARN("ignoring PV_NUM_THREADS=\"{}\": not a thread count from 1 to 4096", v);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

std::size_t resolved_threads() {
    if (g_requested > 0) return g_requested;
    static const std::size_t from_env = threads_from_environment();
    return from_env > 0 ? from_env : available_processors();
}
}  // namespace

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t parallel_threads() {
    if (ParallelPool* pool = g_pool.load(std::memory_order_acquire)) return pool->threads();
    std::lock_guard lock(g_pool_mutex);
    return resolved_threads();
}

void set_parallel_threads(std::size_t threads) {
    std::lock_guard lock(g_pool_mutex);
    if (ParallelPool* pool = g_pool.load()) {
        if (threads == pool->threads() || (threads == 0 && resolved_threads() == pool->threads())) return;
        base::fail("the parallel pool has already started with {} threads", pool->threads());
    }
    g_requested = threads;
}

ParallelPool& parallel_pool() {
    if (ParallelPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(g_pool_mutex);
    if (ParallelPool* pool = g_pool.load()) return *pool;
    // Never destroyed: kernels may still run while static objects go away.
    auto* pool = new ParallelPool(resolved_threads());
    g_pool.store(pool, std::memory_order_release);
    return *pool;
}

}  // namespace runtime
