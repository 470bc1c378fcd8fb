#pragma once
// Which sequences run in the next step, behind one interface for the default
// and the paged-attention scheduler.

#include "velto-nimbrel-core/paged_attention/cache_config.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/scheduler/counters.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

// A sequence shared between the paged scheduler and the step, behind its own lock.
struct SharedSequence {
    explicit SharedSequence(std::unique_ptr<Sequence> s) : seq(std::move(s)) {}
    std::mutex mutex;
    std::unique_ptr<Sequence> seq;
};
using SequenceHandle = std::shared_ptr<SharedSequence>;

struct DefaultScheduleOutput {
    // Pointers into the scheduler's running list.
    std::vector<Sequence*> completion;
    std::vector<Sequence*> prompt;
};

struct PagedScheduleOutput {
    std::vector<SequenceHandle> scheduled;
    std::vector<std::size_t> prefix_cache_lens;  // prompt steps only
};

using ScheduleOutput = std::variant<DefaultScheduleOutput, PagedScheduleOutput>;

struct DefaultSchedulerConfig {
    std::size_t max_num_seqs = 32;
};

struct PagedSchedulerConfig {
    std::size_t max_num_seqs = 32;
    paged_attention::PagedCacheConfig config;
};

using SchedulerConfig = std::variant<DefaultSchedulerConfig, PagedSchedulerConfig>;

// "Terminate all sequences at the next step": one flag per engine.
using TerminateFlag = std::shared_ptr<std::atomic<bool>>;

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual ScheduleOutput schedule(SchedulerCounters& counters) = 0;
    virtual std::size_t waiting_count() const = 0;
    virtual std::size_t running_count() const = 0;
    virtual void enqueue_sequence(std::unique_ptr<Sequence> seq) = 0;
    virtual void release_finished() = 0;
    virtual std::vector<std::size_t> finished_recurrent_state_indices() const = 0;
    virtual std::optional<std::size_t> block_size() const = 0;
    virtual paged_attention::SharedKvCacheManager kv_cache_manager() const = 0;
    virtual void enable_prefix_caching(bool on) = 0;
    // Every sequence still queued or running, taken out (for answering them
    // when the engine stops).
    virtual std::vector<std::unique_ptr<Sequence>> take_all() = 0;
};

}  // namespace velto_nimbrel_core
