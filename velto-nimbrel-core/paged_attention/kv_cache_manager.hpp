#pragma once
// Per-sequence block tables of the paged KV cache: reserving blocks as
// sequences grow, reusing cached prefix blocks, registering full blocks for
// reuse, shrinking, and giving blocks back.

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/paged_attention/block_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::paged_attention {

struct SequenceBlocks {
    std::vector<std::size_t> blocks;
    std::size_t num_cached_blocks = 0;
};

class KvCacheManager {
public:
    KvCacheManager(std::size_t num_gpu_blocks, std::size_t block_size, bool enable_caching = true);

    // The newly reserved blocks; none when the pool cannot supply them.
    std::optional<std::vector<std::size_t>> allocate_slots(std::size_t seq_id, std::size_t num_tokens,
                                                           std::span<const std::size_t> computed_blocks);
    // Reusable cached blocks and the tokens they cover (never the block of the last token).
    std::pair<std::vector<std::size_t>, std::size_t> find_prefix_hits(std::span<const BlockHash> hashes,
                                                                      std::size_t num_tokens) const;
    void register_full_blocks(std::size_t seq_id, std::span<const BlockHash> hashes, std::size_t num_tokens);
    void truncate(std::size_t seq_id, std::size_t num_tokens);
    void free_sequence(std::size_t seq_id);

    const std::map<std::size_t, SequenceBlocks>& block_tables() const { return block_tables_; }
    const BlockPool& block_pool() const { return block_pool_; }
    BlockPool& block_pool() { return block_pool_; }
    std::size_t block_size() const { return block_size_; }

private:
    std::size_t blocks_needed(std::size_t tokens) const { return (tokens + block_size_ - 1) / block_size_; }

    BlockPool block_pool_;
    std::vector<std::int32_t> group_ids_{0};
    std::map<std::size_t, SequenceBlocks> block_tables_;
    std::size_t block_size_;
    bool enable_caching_;
};

using SharedKvCacheManager = std::shared_ptr<runtime::Mutex<KvCacheManager>>;

// Takes the manager's lock by spinning (try, yield, retry).
runtime::Mutex<KvCacheManager>::Guard lock_manager(runtime::Mutex<KvCacheManager>& manager);

}  // namespace velto_nimbrel_core::paged_attention
