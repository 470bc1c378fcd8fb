#include "velto-nimbrel-core/paged_attention/block_pool.hpp"

#include "platform/base/error.hpp"

#include <algorithm>

namespace velto_nimbrel_core::paged_attention {

BlockPool::BlockPool(std::size_t num_blocks, bool enable_caching, std::size_t block_size)
    : free_front_(num_blocks), free_back_(num_blocks + 1), num_blocks_(num_blocks), block_size_(block_size),
      enable_caching_(enable_caching) {
    if (num_blocks == 0) base::panic("Must have at least 1 GPU block");
    blocks_.resize(num_blocks + 2);
    for (std::size_t i = 0; i < blocks_.size(); ++i) blocks_[i].block_id = i;
    blocks_[free_front_].next_free = free_back_;
    blocks_[free_back_].prev_free = free_front_;
    for (std::size_t i = 0; i < num_blocks; ++i) push_back(i);
    num_free_ = num_blocks;
    const std::size_t first = blocks_[free_front_].next_free;
    if (first == free_back_) base::panic("Pool should have blocks");
    unlink(first);
    --num_free_;
    blocks_[first].is_null = true;
    null_block_ = first;
}

void BlockPool::unlink(std::size_t id) {
    PagedBlock& b = blocks_[id];
    blocks_[b.prev_free].next_free = b.next_free;
    blocks_[b.next_free].prev_free = b.prev_free;
    b.prev_free = PagedBlock::kUnlinked;
    b.next_free = PagedBlock::kUnlinked;
}

void BlockPool::push_back(std::size_t id) {
    const std::size_t last = blocks_[free_back_].prev_free;
    blocks_[id].prev_free = last;
    blocks_[id].next_free = free_back_;
    blocks_[last].next_free = id;
    blocks_[free_back_].prev_free = id;
}

void BlockPool::evict(std::size_t id) {
    const Key key = *blocks_[id].block_hash;
    auto it = cached_blocks_.find(key);
    if (it == cached_blocks_.end()) return;
    if (auto* single = std::get_if<std::size_t>(&it->second)) {
        if (*single == id) cached_blocks_.erase(it);
        return;
    }
    auto& set = std::get<std::set<std::size_t>>(it->second);
    set.erase(id);
    if (set.empty()) {
        cached_blocks_.erase(it);
    } else if (set.size() == 1) {
        it->second = *set.begin();
    }
}

std::optional<std::vector<std::size_t>> BlockPool::allocate(std::size_t count) {
    if (num_free_ < count) return std::nullopt;
    std::vector<std::size_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t id = blocks_[free_front_].next_free;
        if (id == free_back_) base::panic("Should have enough free blocks");
        unlink(id);
        --num_free_;
        PagedBlock& b = blocks_[id];
        if (enable_caching_ && b.block_hash) {
            evict(id);
            b.block_hash.reset();
        }
        b.ref_cnt = 1;
        out.push_back(id);
    }
    return out;
}

void BlockPool::release(std::span<const std::size_t> ids) {
    for (std::size_t id : ids)
        if (blocks_[id].ref_cnt > 0) --blocks_[id].ref_cnt;
    for (std::size_t id : ids) {
        PagedBlock& b = blocks_[id];
        if (b.ref_cnt == 0 && !b.is_null && b.prev_free == PagedBlock::kUnlinked) {
            push_back(id);
            ++num_free_;
        }
    }
}

void BlockPool::pin(std::span<const std::size_t> ids) {
    for (std::size_t id : ids) {
        PagedBlock& b = blocks_[id];
        if (b.ref_cnt == 0 && !b.is_null) {
            unlink(id);
            --num_free_;
        }
        ++b.ref_cnt;
    }
}

std::optional<std::vector<std::size_t>> BlockPool::lookup_cached(BlockHash hash,
                                                                 std::span<const std::int32_t> group_ids) const {
    std::vector<std::size_t> out;
    for (std::int32_t group : group_ids) {
        auto it = cached_blocks_.find(Key{hash, group});
        if (it == cached_blocks_.end()) return std::nullopt;
        if (const auto* single = std::get_if<std::size_t>(&it->second)) {
            out.push_back(*single);
        } else {
            const auto& set = std::get<std::set<std::size_t>>(it->second);
            if (set.empty()) return std::nullopt;
            out.push_back(*set.begin());
        }
    }
    return out;
}

void BlockPool::register_full_blocks(std::span<const std::size_t> table, std::span<const BlockHash> hashes,
                                     std::size_t num_cached, std::size_t num_full, std::int32_t group_id) {
    if (num_cached >= num_full || !enable_caching_) return;
    if (hashes.size() < num_full)
        base::panicf("Not enough block hashes ({}) for {} full blocks", hashes.size(), num_full);
    for (std::size_t i = num_cached; i < num_full; ++i) {
        PagedBlock& b = blocks_[table[i]];
        if (b.is_null || b.block_hash) continue;
        const Key key{hashes[i], group_id};
        b.block_hash = key;
        auto it = cached_blocks_.find(key);
        if (it == cached_blocks_.end()) {
            cached_blocks_.emplace(key, b.block_id);
        } else if (auto* single = std::get_if<std::size_t>(&it->second)) {
            it->second = std::set<std::size_t>{*single, b.block_id};
        } else {
            std::get<std::set<std::size_t>>(it->second).insert(b.block_id);
        }
    }
}

std::vector<std::size_t> BlockPool::free_queue() const {
    std::vector<std::size_t> out;
    for (std::size_t id = blocks_[free_front_].next_free; id != free_back_; id = blocks_[id].next_free) out.push_back(id);
    return out;
}

}  // namespace velto_nimbrel_core::paged_attention
