#include "velto-nimbrel-core/paged_attention/block_hash.hpp"

#include "platform/log/log.hpp"
#include "velto-nimbrel-core/siphash.hpp"

namespace velto_nimbrel_core::paged_attention {
namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::paged_attention::block_hash";
}

BlockHash hash_block(std::optional<BlockHash> parent, std::span<const std::uint32_t> tokens,
                     std::span<const BlockExtraKey> extra_keys) {
    SipHasher13 h;
    h.write_u64(parent.value_or(0));
    h.write_u64(tokens.size());
    for (std::uint32_t t : tokens) h.write_u32(t);
    for (const BlockExtraKey& key : extra_keys) {
        h.write_u64(key.kind);
        h.write_bytes(key.text);
        h.write_u8(0xFF);
    }
    return h.finish();
}

std::vector<BlockExtraKey> block_extra_keys(std::size_t start, std::size_t block_size,
                                            std::span<const MediaCacheKey> media_keys) {
    std::vector<BlockExtraKey> keys;
    const std::size_t end = start + block_size;
    for (const MediaCacheKey& m : media_keys) {
        if (!(m.span_start < end && start < m.span_start + m.span_len)) continue;
        if (keys.size() == kMaxExtraKeysPerBlock) {
            PV_WARN("Block at token offset {} has more than {} overlapping multimodal features; capping extra keys",
                    start, kMaxExtraKeysPerBlock);
            break;
        }
        keys.push_back(BlockExtraKey{0, m.key});
    }
    return keys;
}

std::vector<BlockHash> hash_block_tokens(std::span<const std::uint32_t> tokens, std::size_t block_size,
                                         std::span<const MediaCacheKey> media_keys,
                                         std::span<const BlockExtraKey> common_keys) {
    const std::size_t full = tokens.size() / block_size;
    std::vector<BlockHash> hashes;
    hashes.reserve(full);
    std::optional<BlockHash> parent;
    for (std::size_t i = 0; i < full; ++i) {
        std::vector<BlockExtraKey> extra(common_keys.begin(), common_keys.end());
        for (auto& k : block_extra_keys(i * block_size, block_size, media_keys)) extra.push_back(std::move(k));
        const BlockHash h = hash_block(parent, tokens.subspan(i * block_size, block_size), extra);
        hashes.push_back(h);
        parent = h;
    }
    return hashes;
}

}  // namespace velto_nimbrel_core::paged_attention
