#pragma once
// Content hashes of full blocks of tokens, chained to the block before, so
// that equal prefixes give equal hash chains in every process.

#include "velto-nimbrel-core/paged_attention/media_cache_key.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto_nimbrel_core::paged_attention {

using BlockHash = std::uint64_t;

inline constexpr std::size_t kMaxExtraKeysPerBlock = 32;

struct BlockExtraKey {
    std::uint64_t kind = 0;  // 0: a media key
    std::string text;
};

BlockHash hash_block(std::optional<BlockHash> parent, std::span<const std::uint32_t> tokens,
                     std::span<const BlockExtraKey> extra_keys);

// The extra keys of the block starting at token `start`: every media key whose
// span overlaps it, at most 32 (a warning is logged when more overlap).
std::vector<BlockExtraKey> block_extra_keys(std::size_t start, std::size_t block_size,
                                            std::span<const MediaCacheKey> media_keys);

// One hash per full block; a trailing partial block gets none.
std::vector<BlockHash> hash_block_tokens(std::span<const std::uint32_t> tokens, std::size_t block_size,
                                         std::span<const MediaCacheKey> media_keys,
                                         std::span<const BlockExtraKey> common_keys = {});

}  // namespace velto_nimbrel_core::paged_attention
