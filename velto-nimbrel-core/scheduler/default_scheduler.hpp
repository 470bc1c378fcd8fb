#pragma once
// The default scheduler: two queues, and steps that only ever run sequences of
// one length, one prompt-with-images flag and one cached-prefix offset.

#include "velto-nimbrel-core/scheduler/scheduler.hpp"

#include <deque>

namespace velto_nimbrel_core {

using SequenceQueue = std::deque<std::unique_ptr<Sequence>>;

struct BucketedSequences {
    SequenceQueue running;
    SequenceQueue waiting;
};

// Groups the running sequences by (length, prompt with images, token offset)
// and keeps one group running; the others go back to waiting with a raised
// urgency. Groups are visited in the order of their first sequence.
BucketedSequences bucket_sequences_by_length(SequenceQueue running, SequenceQueue waiting, bool discrete);

class DefaultScheduler final : public Scheduler {
public:
    DefaultScheduler(std::size_t max_num_seqs, TerminateFlag terminate_all);

    ScheduleOutput schedule(SchedulerCounters& counters) override;
    std::size_t waiting_count() const override { return waiting_.size(); }
    std::size_t running_count() const override { return running_.size(); }
    void enqueue_sequence(std::unique_ptr<Sequence> seq) override;
    void release_finished() override;
    std::vector<std::size_t> finished_recurrent_state_indices() const override;
    std::optional<std::size_t> block_size() const override { return std::nullopt; }
    paged_attention::SharedKvCacheManager kv_cache_manager() const override { return nullptr; }
    void enable_prefix_caching(bool) override {}
    std::vector<std::unique_ptr<Sequence>> take_all() override;

    const SequenceQueue& waiting() const { return waiting_; }
    const SequenceQueue& running() const { return running_; }

private:
    SequenceQueue waiting_;
    SequenceQueue running_;
    std::size_t max_num_seqs_;
    TerminateFlag terminate_all_;
};

}  // namespace velto_nimbrel_core
