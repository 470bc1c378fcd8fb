#pragma once
// Reuse of finished sequences' KV caches by new prompts that begin the same way.
//
// Sequence level (non-paged attention): a finished sequence's layer caches are
// stored under its token list; a new prompt takes copies shortened to the
// longest common prefix, provided its media agree. Paged: only recurrent-state
// snapshots of hybrid models are kept, keyed by block hashes. Off: nothing.

#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace velto_nimbrel_core {

class Sequence;

struct MatchingCache {
    LayerCaches normal;  // copies, each set to length `matched_len`
    std::vector<std::uint32_t> remaining_tokens;
    std::optional<RecurrentStateSnapshot> recurrent_snapshot;
    std::size_t uncached_images = 0;
    std::size_t uncached_audios = 0;
    std::size_t uncached_videos = 0;
    std::size_t matched_len = 0;
};

class PrefixCacher {
public:
    // `n` bounds how many entries keep their caches.
    PrefixCacher(std::size_t n, bool off, bool paged);

    void add(const Sequence& seq, std::optional<RecurrentStateSnapshot> snapshot);
    // Drops the caches of the oldest entries beyond `n`; returns how many.
    std::size_t evict_caches();
    std::size_t evict_all_caches();
    // Throws base::Error when a copied layer cache refuses its new length.
    std::optional<MatchingCache> search(std::span<const std::uint32_t> tokens,
                                        const std::vector<std::uint64_t>* image_hashes,
                                        const std::vector<std::uint64_t>* audio_hashes,
                                        const std::vector<std::uint64_t>* video_hashes) const;
    void store_recurrent_snapshot(const std::vector<std::uint64_t>& block_hashes, RecurrentStateSnapshot snapshot);
    std::optional<RecurrentStateSnapshot> find_recurrent_snapshot(const std::vector<std::uint64_t>& block_hashes);

    bool is_off() const { return off_; }
    bool is_paged() const { return paged_; }
    std::size_t entry_count() const { return entries_.size(); }
    std::size_t snapshot_count() const { return snapshots_.size(); }

private:
    struct CacheEntry {
        std::vector<std::uint32_t> key;
        LayerCaches caches;
        std::optional<RecurrentStateSnapshot> recurrent_snapshot;
        std::optional<std::vector<std::uint64_t>> image_hashes;
        std::optional<std::vector<std::uint64_t>> audio_hashes;
        std::optional<std::vector<std::uint64_t>> video_hashes;
    };
    struct SnapshotEntry {
        std::vector<std::uint64_t> key;
        RecurrentStateSnapshot snapshot;
    };

    // Insertion-ordered maps: a list for the order, an index by key.
    std::list<CacheEntry> entries_;
    std::map<std::vector<std::uint32_t>, std::list<CacheEntry>::iterator> entry_index_;
    std::list<SnapshotEntry> snapshots_;
    std::map<std::vector<std::uint64_t>, std::list<SnapshotEntry>::iterator> snapshot_index_;
    std::size_t n_;
    bool off_;
    bool paged_;
};

}  // namespace velto_nimbrel_core
