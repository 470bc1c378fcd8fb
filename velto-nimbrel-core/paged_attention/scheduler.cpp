#include "velto-nimbrel-core/paged_attention/scheduler.hpp"

#include "platform/log/log.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace velto_nimbrel_core::paged_attention {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::paged_attention::scheduler";

struct Snapshot {
    std::size_t id;
    std::vector<std::uint32_t> tokens;
    std::vector<MediaCacheKey> media;
};

Snapshot read(SharedSequence& s) {
    std::lock_guard lock(s.mutex);
    return {s.seq->id(), s.seq->tokens_for_caching(), s.seq->multimodal().media_cache_keys};
}

bool has_images(SharedSequence& s) {
    std::lock_guard lock(s.mutex);
    const auto& images = s.seq->multimodal().input_images;
    return images && !images->empty();
}

}  // namespace

PagedAttentionScheduler::PagedAttentionScheduler(std::size_t max_num_seqs, std::size_t block_size,
                                                 SharedKvCacheManager manager, TerminateFlag terminate_all)
    : manager_(std::move(manager)), max_num_seqs_(max_num_seqs), block_size_(block_size),
      terminate_all_(std::move(terminate_all)) {}

void PagedAttentionScheduler::enable_prefix_caching(bool on) {
    prefix_caching_ = on;
    if (on)
        PV_INFO(
            "Prefix caching enabled (block-level, PagedAttention). Expect higher multi-turn throughput for both text "
            "and multimodal.");
}

void PagedAttentionScheduler::enqueue_sequence(std::unique_ptr<Sequence> seq) {
    waiting_.push_back(std::make_shared<SharedSequence>(std::move(seq)));
}

const std::vector<BlockHash>* PagedAttentionScheduler::block_hashes(std::size_t seq_id) const {
    auto it = block_hashes_.find(seq_id);
    return it == block_hashes_.end() ? nullptr : &it->second;
}

void PagedAttentionScheduler::refresh_block_hashes(std::size_t id, std::span<const std::uint32_t> tokens,
                                                   std::span<const MediaCacheKey> media) {
    const std::size_t full = tokens.size() / block_size_;
    auto it = block_hashes_.find(id);
    if (it != block_hashes_.end() && !it->second.empty()) {
        auto& hashes = it->second;
        for (std::size_t i = hashes.size(); i < full; ++i) {
            const auto extra = block_extra_keys(i * block_size_, block_size_, media);
            hashes.push_back(hash_block(hashes.back(), tokens.subspan(i * block_size_, block_size_), extra));
        }
        return;
    }
    block_hashes_[id] = hash_block_tokens(tokens, block_size_, media);
}

void PagedAttentionScheduler::preempt(SequenceHandle s) {
    Snapshot snap;
    {
        std::lock_guard lock(s->mutex);
        if (s->seq->is_finished()) return;
        s->seq->set_state(SequenceState::waiting());
        s->seq->set_prefix_cache_len(0);
        snap = {s->seq->id(), s->seq->tokens_for_caching(), s->seq->multimodal().media_cache_keys};
    }
    refresh_block_hashes(snap.id, snap.tokens, snap.media);
    const std::vector<BlockHash> hashes = block_hashes_[snap.id];
    {
        auto manager = lock_manager(*manager_);
        if (prefix_caching_) manager->register_full_blocks(snap.id, hashes, snap.tokens.size());
        manager->free_sequence(snap.id);
    }
    waiting_.push_front(std::move(s));
}

std::deque<SequenceHandle> PagedAttentionScheduler::bucket_sequences(std::deque<SequenceHandle> queue) {
    if (queue.size() <= 1) return queue;
    using Key = std::tuple<std::size_t, bool, std::size_t>;
    std::vector<std::pair<Key, std::vector<SequenceHandle>>> buckets;
    for (auto& s : queue) {
        Key key;
        {
            std::lock_guard lock(s->mutex);
            const Sequence& seq = *s->seq;
            const bool prompt = seq.is_prompt();
            const std::size_t len = seq.len();
            const std::size_t to_process =
                prompt ? (len > seq.prefix_cache_len() ? len - seq.prefix_cache_len() : 0) : len;
            key = {to_process, seq.multimodal().input_images.has_value() && prompt, seq.token_offset()};
        }
        auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == key; });
        if (it == buckets.end()) {
            buckets.emplace_back(key, std::vector<SequenceHandle>{});
            it = std::prev(buckets.end());
        }
        it->second.push_back(s);
    }
    if (buckets.empty()) base::panic("No sequence buckets");
    if (buckets.size() == 1) return queue;
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < buckets.size(); ++i)
        if (std::get<0>(buckets[i].first) < std::get<0>(buckets[chosen].first)) chosen = i;
    std::set<std::size_t> preempted;
    for (std::size_t b = buckets.size(); b-- > 0;) {
        if (b == chosen) continue;
        auto& seqs = buckets[b].second;
        for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
            {
                std::lock_guard lock((*it)->mutex);
                preempted.insert((*it)->seq->id());
            }
            preempt(*it);
        }
    }
    running_.erase(std::remove_if(running_.begin(), running_.end(),
                                  [&](const SequenceHandle& s) {
                                      std::lock_guard lock(s->mutex);
                                      return preempted.count(s->seq->id()) != 0;
                                  }),
                   running_.end());
    return std::deque<SequenceHandle>(buckets[chosen].second.begin(), buckets[chosen].second.end());
}

ScheduleOutput PagedAttentionScheduler::schedule(SchedulerCounters& counters) {
    std::vector<SequenceHandle> scheduled;
    std::vector<SequenceHandle> deferred;
    while (!waiting_.empty()) {
        SequenceHandle s = waiting_.front();
        if (running_.size() >= max_num_seqs_) break;
        const Snapshot snap = read(*s);
        refresh_block_hashes(snap.id, snap.tokens, snap.media);
        const std::vector<BlockHash> hashes = block_hashes_[snap.id];
        std::vector<std::size_t> hits;
        std::size_t cached_tokens = 0;
        std::optional<std::vector<std::size_t>> fresh;
        {
            auto manager = lock_manager(*manager_);
            if (prefix_caching_) std::tie(hits, cached_tokens) = manager->find_prefix_hits(hashes, snap.tokens.size());
            fresh = manager->allocate_slots(snap.id, snap.tokens.size(), hits);
        }
        bool admitted = false;
        if (fresh) {
            if (cached_tokens > 0) counters.prefix_cache_hits->fetch_add(1);
            schedule_failures_.erase(snap.id);
            admitted = true;
        } else {
            const std::uint64_t failures = ++schedule_failures_[snap.id];
            if (failures < kMaxScheduleFailures) break;
            if (!running_.empty()) {
                SequenceHandle victim = running_.back();
                running_.pop_back();
                preempt(victim);
                bool ok;
                {
                    auto manager = lock_manager(*manager_);
                    ok = manager->allocate_slots(snap.id, snap.tokens.size(), hits).has_value();
                }
                if (ok) {
                    schedule_failures_.erase(snap.id);
                    admitted = true;
                } else {
                    PV_WARN(
                        "Sequence {} with length of {} tokens still exceeds KV cache size even after evicting another "
                        "sequence.",
                        snap.id, snap.tokens.size());
                    std::lock_guard lock(s->mutex);
                    s->seq->set_state(SequenceState::finished_ignored());
                }
            } else {
                PV_WARN(
                    "Sequence {} with length of {} tokens is too long and exceeds KV cache size. To fix, increase the "
                    "maximum sequence length for the KV cache, for example with `--max-seq-len`/ `max_seq_len` in "
                    "automatic device mapping parameters.",
                    snap.id, snap.tokens.size());
                std::lock_guard lock(s->mutex);
                s->seq->set_state(SequenceState::finished_ignored());
            }
        }
        const bool image = has_images(*s);
        if (!scheduled.empty() && has_images(*scheduled.front()) != image) {
            if (admitted) {
                auto manager = lock_manager(*manager_);
                manager->free_sequence(snap.id);
            }
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), s));
            deferred.push_back(s);
            continue;
        }
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), s));
        if (admitted) {
            {
                std::lock_guard lock(s->mutex);
                s->seq->set_state(SequenceState::running_prompt());
                s->seq->set_prefix_cache_len(cached_tokens);
            }
            running_.push_back(s);
            scheduled.push_back(s);
        } else {
            schedule_failures_.erase(snap.id);
            block_hashes_.erase(snap.id);
            auto manager = lock_manager(*manager_);
            manager->free_sequence(snap.id);
        }
    }
    for (auto& s : deferred) waiting_.push_back(std::move(s));

    PagedScheduleOutput out;
    if (!scheduled.empty()) {
        auto batch = bucket_sequences(std::deque<SequenceHandle>(scheduled.begin(), scheduled.end()));
        counters.running->store(running_.size());
        counters.waiting->store(waiting_.size());
        for (auto& s : batch) {
            std::lock_guard lock(s->mutex);
            out.prefix_cache_lens.push_back(s->seq->prefix_cache_len());
        }
        out.scheduled.assign(batch.begin(), batch.end());
        return out;
    }

    // Completion phase: newest first.
    std::stable_sort(running_.begin(), running_.end(), [](const SequenceHandle& a, const SequenceHandle& b) {
        std::uint64_t ta, tb;
        {
            std::lock_guard lock(a->mutex);
            ta = a->seq->timestamp();
        }
        {
            std::lock_guard lock(b->mutex);
            tb = b->seq->timestamp();
        }
        return ta < tb;
    });
    std::reverse(running_.begin(), running_.end());
    std::deque<SequenceHandle> kept;
    while (!running_.empty()) {
        SequenceHandle s = running_.front();
        running_.pop_front();
        std::size_t id, n;
        {
            std::lock_guard lock(s->mutex);
            id = s->seq->id();
            n = s->seq->len();
        }
        bool fits = false;
        while (true) {
            {
                auto manager = lock_manager(*manager_);
                fits = manager->allocate_slots(id, n + 1, {}).has_value();
            }
            if (fits || running_.empty()) break;
            SequenceHandle victim = running_.back();
            running_.pop_back();
            preempt(victim);
        }
        if (!fits) {
            preempt(s);
            continue;
        }
        if (!kept.empty() && has_images(*kept.front()) != has_images(*s)) {
            preempt(s);
            continue;
        }
        kept.push_back(s);
    }
    running_ = bucket_sequences(std::move(kept));
    for (auto& s : running_) {
        std::lock_guard lock(s->mutex);
        s->seq->set_state(SequenceState::running_completion());
    }
    if (terminate_all_ && terminate_all_->load()) {
        for (auto& s : running_) {
            std::lock_guard lock(s->mutex);
            s->seq->set_state(SequenceState::done(StopReason::canceled()));
        }
        terminate_all_->exchange(false);
    }
    if (prefix_caching_) {
        for (auto& s : running_) {
            const Snapshot snap = read(*s);
            refresh_block_hashes(snap.id, snap.tokens, snap.media);
            auto manager = lock_manager(*manager_);
            manager->register_full_blocks(snap.id, block_hashes_[snap.id], snap.tokens.size());
        }
    }
    counters.running->store(running_.size());
    counters.waiting->store(waiting_.size());
    out.scheduled.assign(running_.begin(), running_.end());
    return out;
}

void PagedAttentionScheduler::release_finished() {
    std::vector<Snapshot> finished;
    std::deque<SequenceHandle> kept;
    for (auto& s : running_) {
        bool done;
        {
            std::lock_guard lock(s->mutex);
            done = s->seq->is_finished();
        }
        if (done)
            finished.push_back(read(*s));
        else
            kept.push_back(s);
    }
    running_ = std::move(kept);
    if (prefix_caching_) {
        for (const auto& f : finished) {
            refresh_block_hashes(f.id, f.tokens, f.media);
            auto manager = lock_manager(*manager_);
            manager->register_full_blocks(f.id, block_hashes_[f.id], f.tokens.size());
        }
    }
    auto manager = lock_manager(*manager_);
    for (const auto& f : finished) {
        manager->free_sequence(f.id);
        block_hashes_.erase(f.id);
        schedule_failures_.erase(f.id);
    }
}

std::vector<std::size_t> PagedAttentionScheduler::finished_recurrent_state_indices() const {
    std::vector<std::size_t> out;
    for (const auto& s : running_) {
        std::lock_guard lock(s->mutex);
        if (s->seq->is_finished() && s->seq->recurrent_state_idx()) out.push_back(*s->seq->recurrent_state_idx());
    }
    return out;
}

std::vector<std::unique_ptr<Sequence>> PagedAttentionScheduler::take_all() {
    std::vector<std::unique_ptr<Sequence>> out;
    auto take = [&](std::deque<SequenceHandle>& q) {
        for (auto& s : q) {
            std::lock_guard lock(s->mutex);
            if (s->seq) out.push_back(std::move(s->seq));
        }
        q.clear();
    };
    take(running_);
    take(waiting_);
    return out;
}

}  // namespace velto_nimbrel_core::paged_attention
