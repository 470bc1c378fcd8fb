#pragma once
// A data-parallel pool with a fixed number of threads for indexed loops.
//
// The calling thread works on its own loop beside the pool's threads. When an
// item throws, no further item is begun and one of the failures is rethrown
// once the items already running have ended. A loop started from inside a
// pool thread runs on that thread alone, so nested loops never deadlock.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace runtime {

class ParallelPool {
public:
    // `threads` counts the caller: a pool of 1 runs everything on the caller.
    explicit ParallelPool(std::size_t threads);
    ~ParallelPool();
    ParallelPool(const ParallelPool&) = delete;
    ParallelPool& operator=(const ParallelPool&) = delete;

    std::size_t threads() const { return threads_; }

    // Calls body(begin, end) over consecutive ranges of at most `grain` items
    // that together cover [0, n).
    void for_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

    // As for_ranges, but [0, n) is first cut into one slice per thread, and
    // the pool's i-th thread (the caller is the 0th) starts on slice i. A
    // loop repeated over the same data then meets each part of it on the
    // same thread, in that core's cache; a thread done with its own slice
    // helps with the others'.
    void for_slices(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

    // Calls f(i) for every i in [0, n).
    template <typename F>
    void for_each(std::size_t n, F&& f) {
        for_ranges(n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) f(i);
        });
    }

    // Results of f(i) for every i in [0, n), in index order.
    template <typename F>
    auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
        using R = std::invoke_result_t<F&, std::size_t>;
        std::vector<std::optional<R>> slots(n);
        for_each(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
        std::vector<R> out;
        out.reserve(n);
        for (auto& s : slots) out.push_back(std::move(*s));
        return out;
    }

    // True on a thread of any parallel pool.
    static bool on_pool_thread();

private:
    struct Job;
    struct Shared;
    void worker(std::size_t index);
    void run(std::size_t n, std::size_t grain, bool sliced, const std::function<void(std::size_t, std::size_t)>& body);
    std::size_t threads_;
    std::shared_ptr<Shared> shared_;
};

// The process-wide pool, started on first use with parallel_threads()
// threads. OpenBLAS and oneDNN are given the same count.
ParallelPool& parallel_pool();

// Processors this process may run on (its sched_getaffinity mask), at least 1.
std::size_t available_processors();
// The size of the process-wide pool: the count set by set_parallel_threads,
// else PV_NUM_THREADS (a positive integer), else available_processors().
std::size_t parallel_threads();
// Sets the process-wide pool's size (0: back to the default); only before
// its first use, afterwards it fails naming the size it started with.
void set_parallel_threads(std::size_t threads);

}  // namespace runtime
