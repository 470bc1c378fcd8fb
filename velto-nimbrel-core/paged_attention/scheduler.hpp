#pragma once
// The paged-attention scheduler: one batch per call, either a prompt step of
// newly admitted sequences or a completion step of the running ones, under a
// KV block budget, with preemption by recomputation and rejection of
// sequences that cannot fit.

#include "velto-nimbrel-core/scheduler/scheduler.hpp"

#include <deque>
#include <map>

namespace velto_nimbrel_core::paged_attention {

inline constexpr std::uint64_t kMaxScheduleFailures = 65;

class PagedAttentionScheduler final : public Scheduler {
public:
    PagedAttentionScheduler(std::size_t max_num_seqs, std::size_t block_size, SharedKvCacheManager manager,
                            TerminateFlag terminate_all);

    ScheduleOutput schedule(SchedulerCounters& counters) override;
    std::size_t waiting_count() const override { return waiting_.size(); }
    std::size_t running_count() const override { return running_.size(); }
    void enqueue_sequence(std::unique_ptr<Sequence> seq) override;
    void release_finished() override;
    std::vector<std::size_t> finished_recurrent_state_indices() const override;
    std::optional<std::size_t> block_size() const override { return block_size_; }
    SharedKvCacheManager kv_cache_manager() const override { return manager_; }
    void enable_prefix_caching(bool on) override;
    std::vector<std::unique_ptr<Sequence>> take_all() override;

    const std::deque<SequenceHandle>& waiting() const { return waiting_; }
    const std::deque<SequenceHandle>& running() const { return running_; }
    const std::vector<BlockHash>* block_hashes(std::size_t seq_id) const;

private:
    void refresh_block_hashes(std::size_t id, std::span<const std::uint32_t> tokens,
                              std::span<const MediaCacheKey> media_keys);
    void preempt(SequenceHandle seq);
    std::deque<SequenceHandle> bucket_sequences(std::deque<SequenceHandle> queue);

    std::deque<SequenceHandle> waiting_;
    std::deque<SequenceHandle> running_;
    SharedKvCacheManager manager_;
    std::map<std::size_t, std::vector<BlockHash>> block_hashes_;
    std::map<std::size_t, std::uint64_t> schedule_failures_;
    std::size_t max_num_seqs_;
    std::size_t block_size_;
    bool prefix_caching_ = true;
    TerminateFlag terminate_all_;
};

}  // namespace velto_nimbrel_core::paged_attention
