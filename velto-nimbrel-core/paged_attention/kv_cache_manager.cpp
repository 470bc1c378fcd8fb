#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <thread>

namespace velto_nimbrel_core::paged_attention {

runtime::Mutex<KvCacheManager>::Guard lock_manager(runtime::Mutex<KvCacheManager>& manager) {
    while (true) {
        if (auto guard = manager.try_lock()) return std::move(*guard);
        std::this_thread::yield();
    }
}

KvCacheManager::KvCacheManager(std::size_t num_gpu_blocks, std::size_t block_size, bool enable_caching)
    : block_pool_(num_gpu_blocks, enable_caching, block_size), block_size_(block_size), enable_caching_(enable_caching) {}

std::optional<std::vector<std::size_t>> KvCacheManager::allocate_slots(std::size_t seq_id, std::size_t num_tokens,
                                                                       std::span<const std::size_t> computed) {
    const std::size_t needed = blocks_needed(num_tokens);
    auto it = block_tables_.find(seq_id);
    if (it != block_tables_.end()) {
        auto& table = it->second.blocks;
        if (table.size() >= needed) return std::vector<std::size_t>{};
        auto fresh = block_pool_.allocate(needed - table.size());
        if (!fresh) return std::nullopt;
        table.insert(table.end(), fresh->begin(), fresh->end());
        return fresh;
    }
    const std::size_t fresh_count = needed > computed.size() ? needed - computed.size() : 0;
    std::size_t from_queue = fresh_count;
    if (enable_caching_)
        for (std::size_t id : computed)
            if (block_pool_.block(id).ref_cnt == 0) ++from_queue;
    if (block_pool_.num_free() < from_queue) return std::nullopt;
    if (!computed.empty() && enable_caching_) block_pool_.pin(computed);
    std::vector<std::size_t> fresh;
    if (computed.size() < needed) {
        auto got = block_pool_.allocate(fresh_count);
        if (!got) base::panic("Should have enough blocks after capacity check");
        fresh = std::move(*got);
    }
    SequenceBlocks entry;
    entry.blocks.assign(computed.begin(), computed.end());
    entry.blocks.insert(entry.blocks.end(), fresh.begin(), fresh.end());
    entry.num_cached_blocks = computed.size();
    block_tables_[seq_id] = std::move(entry);
    return fresh;
}

std::pair<std::vector<std::size_t>, std::size_t> KvCacheManager::find_prefix_hits(std::span<const BlockHash> hashes,
                                                                                  std::size_t num_tokens) const {
    if (hashes.empty() || !enable_caching_) return {{}, 0};
    const std::size_t limit = (num_tokens > 0 ? num_tokens - 1 : 0) / block_size_;
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < hashes.size() && found.size() < limit; ++i) {
        auto hit = block_pool_.lookup_cached(hashes[i], group_ids_);
        if (!hit) break;
        found.push_back(hit->front());
    }
    const std::size_t tokens = block_size_ * found.size();
    return {std::move(found), tokens};
}

void KvCacheManager::register_full_blocks(std::size_t seq_id, std::span<const BlockHash> hashes,
                                          std::size_t num_tokens) {
    if (!enable_caching_) return;
    auto it = block_tables_.find(seq_id);
    if (it == block_tables_.end()) return;
    const std::size_t full = num_tokens / block_size_;
    SequenceBlocks& entry = it->second;
    if (entry.num_cached_blocks >= full) return;
    for (std::int32_t group : group_ids_)
        block_pool_.register_full_blocks(entry.blocks, hashes, entry.num_cached_blocks, full, group);
    entry.num_cached_blocks = full;
}

void KvCacheManager::truncate(std::size_t seq_id, std::size_t num_tokens) {
    const std::size_t needed = blocks_needed(num_tokens);
    auto it = block_tables_.find(seq_id);
    if (it == block_tables_.end()) return;
    SequenceBlocks& entry = it->second;
    if (entry.blocks.size() <= needed) {
        entry.num_cached_blocks = std::min(entry.blocks.size(), entry.num_cached_blocks);
        return;
    }
    std::vector<std::size_t> removed(entry.blocks.begin() + static_cast<std::ptrdiff_t>(needed), entry.blocks.end());
    entry.blocks.resize(needed);
    entry.num_cached_blocks = std::min(needed, entry.num_cached_blocks);
    std::reverse(removed.begin(), removed.end());
    block_pool_.release(removed);
}

void KvCacheManager::free_sequence(std::size_t seq_id) {
    auto it = block_tables_.find(seq_id);
    if (it == block_tables_.end()) return;
    std::vector<std::size_t> blocks = std::move(it->second.blocks);
    block_tables_.erase(it);
    std::reverse(blocks.begin(), blocks.end());
    block_pool_.release(blocks);
}

}  // namespace velto_nimbrel_core::paged_attention
