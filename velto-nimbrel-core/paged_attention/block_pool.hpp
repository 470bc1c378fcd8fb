#pragma once
// The table of paged KV blocks: reference counts, the free queue (also the
// eviction order of cached blocks) and the map from block hash to cached blocks.

#include "velto-nimbrel-core/paged_attention/block_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::paged_attention {

struct PagedBlock {
    std::optional<std::pair<BlockHash, std::int32_t>> block_hash;
    std::size_t block_id = 0;
    std::size_t prev_free = kUnlinked;
    std::size_t next_free = kUnlinked;
    std::int32_t ref_cnt = 0;
    bool is_null = false;

    static constexpr std::size_t kUnlinked = static_cast<std::size_t>(-1);
};

class BlockPool {
public:
    // Panics with "Must have at least 1 GPU block" for 0 blocks. Block 0 is the
    // null block, so n blocks hand out at most n - 1.
    BlockPool(std::size_t num_blocks, bool enable_caching, std::size_t block_size);

    // None (and nothing changed) when fewer than `count` blocks are free.
    std::optional<std::vector<std::size_t>> allocate(std::size_t count);
    void release(std::span<const std::size_t> blocks);
    void pin(std::span<const std::size_t> blocks);
    std::optional<std::vector<std::size_t>> lookup_cached(BlockHash hash, std::span<const std::int32_t> group_ids) const;
    void register_full_blocks(std::span<const std::size_t> block_table, std::span<const BlockHash> hashes,
                              std::size_t num_cached, std::size_t num_full, std::int32_t group_id);

    std::size_t num_free() const { return num_free_; }
    std::size_t num_blocks() const { return num_blocks_; }
    std::size_t null_block() const { return null_block_; }
    std::size_t block_size() const { return block_size_; }
    const PagedBlock& block(std::size_t id) const { return blocks_[id]; }
    // Free block ids from the front of the queue.
    std::vector<std::size_t> free_queue() const;

private:
    using Key = std::pair<BlockHash, std::int32_t>;
    using CachedEntry = std::variant<std::size_t, std::set<std::size_t>>;

    void unlink(std::size_t id);
    void push_back(std::size_t id);
    void evict(std::size_t id);

    std::vector<PagedBlock> blocks_;
    std::map<Key, CachedEntry> cached_blocks_;
    std::size_t num_free_ = 0;
    std::size_t free_front_;
    std::size_t free_back_;
    std::size_t num_blocks_;
    std::size_t null_block_ = 0;
    std::size_t block_size_;
    bool enable_caching_;
};

}  // namespace velto_nimbrel_core::paged_attention
