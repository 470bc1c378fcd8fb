#include "velto-nimbrel-core/prefix_cacher.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <algorithm>

namespace velto_nimbrel_core {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::prefix_cacher";

std::optional<std::vector<std::uint64_t>> hashes_if_present(bool present, const std::vector<std::uint64_t>& h) {
    if (!present) return std::nullopt;
    return h;
}

// The layer whose key data decides where an entry lives: the first with data,
// else the first layer.
const KvCache* deciding_layer(const LayerCaches& caches) {
    for (const auto& c : caches) {
        if (!c || c->kind() == KvCache::Kind::Empty) continue;
        std::optional<tensor::Tensor> data;
        try {
            data = c->key_data();
        } catch (const base::Error&) {
        }
        if (data) return c.get();
    }
    return caches.front().get();
}

std::size_t agreeing_prefix(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::size_t m = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < m && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

PrefixCacher::PrefixCacher(std::size_t n, bool off, bool paged) : n_(n), off_(off), paged_(paged) {
    if (!off && !paged)
        PV_INFO(
            "Prefix caching enabled (sequence-level, non-paged attention). Expect higher multi-turn throughput for "
            "both text and multimodal.");
}

void PrefixCacher::add(const Sequence& seq, std::optional<RecurrentStateSnapshot> snapshot) {
    if (off_ || paged_) return;
    CacheEntry entry;
    entry.key = seq.tokens_for_caching();
    entry.caches = clone_layer_caches(seq.normal_cache());
    entry.recurrent_snapshot = std::move(snapshot);
    const MultimodalInputs& mm = seq.multimodal();
    entry.image_hashes = hashes_if_present(mm.input_images.has_value(), mm.image_hashes);
    entry.audio_hashes = hashes_if_present(mm.input_audios.has_value(), mm.audio_hashes);
    entry.video_hashes = hashes_if_present(mm.input_videos.has_value(), mm.video_hashes);
    auto found = entry_index_.find(entry.key);
    if (found != entry_index_.end()) {
        *found->second = std::move(entry);
        return;
    }
    entries_.push_back(std::move(entry));
    auto it = std::prev(entries_.end());
    entry_index_.emplace(it->key, it);
}

std::size_t PrefixCacher::evict_caches() {
    if (off_) return 0;
    // Every entry that still holds caches counts against `n`, wherever its
    // caches live, so that host memory stays bounded too.
    std::size_t resident = 0;
    for (const auto& e : entries_) {
        if (e.caches.empty()) continue;
        const KvCache* layer = deciding_layer(e.caches);
        if (layer && layer->kind() != KvCache::Kind::Empty && !layer->key_data()) base::panic("No KV cache data");
        ++resident;
    }
    std::size_t evicted = 0;
    for (auto& e : entries_) {
        if (resident - evicted <= n_) break;
        if (e.caches.empty()) continue;
        e.caches.clear();
        ++evicted;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->caches.empty()) {
            entry_index_.erase(it->key);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return evicted;
}

std::size_t PrefixCacher::evict_all_caches() {
    const std::size_t count = entries_.size();
    entries_.clear();
    entry_index_.clear();
    snapshots_.clear();
    snapshot_index_.clear();
    return count;
}

std::optional<MatchingCache> PrefixCacher::search(std::span<const std::uint32_t> tokens,
                                                  const std::vector<std::uint64_t>* image_hashes,
                                                  const std::vector<std::uint64_t>* audio_hashes,
                                                  const std::vector<std::uint64_t>* video_hashes) const {
    if (tokens.empty() || off_ || paged_) return std::nullopt;
    struct Agree {
        std::size_t images = 0, audios = 0, videos = 0;
    };
    const CacheEntry* best = nullptr;
    std::size_t best_len = 0;
    Agree best_agree;
    for (const CacheEntry& e : entries_) {
        const std::size_t m = std::min(e.key.size(), tokens.size());
        if (m == 0) continue;
        std::size_t i = 0;
        while (i < m && e.key[i] == tokens[i]) ++i;
        if (i == 0) continue;
        Agree agree;
        bool media_ok = true;
        auto compare = [&](const std::vector<std::uint64_t>* request, const std::optional<std::vector<std::uint64_t>>& stored,
                           std::size_t& count) {
            if (!request) return;
            static const std::vector<std::uint64_t> kNone;
            const std::vector<std::uint64_t>& s = stored ? *stored : kNone;
            count = agreeing_prefix(s, *request);
            if (count < std::min(s.size(), request->size())) media_ok = false;
        };
        compare(image_hashes, e.image_hashes, agree.images);
        compare(audio_hashes, e.audio_hashes, agree.audios);
        compare(video_hashes, e.video_hashes, agree.videos);
        if (!media_ok) continue;
        bool fits = true;
        for (const auto& c : e.caches) {
            if (!c) continue;
            try {
                c->check_len(i);
            } catch (const base::Error&) {
                fits = false;
                break;
            }
        }
        if (!fits) continue;
        if (!best || i > best_len) {
            best = &e;
            best_len = i;
            best_agree = agree;
        }
    }
    if (!best || best_len == tokens.size()) return std::nullopt;

    MatchingCache match;
    match.matched_len = best_len;
    match.remaining_tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(best_len), tokens.end());
    match.normal = clone_layer_caches(best->caches);
    match.recurrent_snapshot = best->recurrent_snapshot;
    auto uncached = [](const std::vector<std::uint64_t>* request, std::size_t agreeing) -> std::size_t {
        if (!request) return 0;
        return request->size() > agreeing ? request->size() - agreeing : 0;
    };
    match.uncached_images = uncached(image_hashes, best_agree.images);
    match.uncached_audios = uncached(audio_hashes, best_agree.audios);
    match.uncached_videos = uncached(video_hashes, best_agree.videos);
    for (const auto& c : match.normal) {
        if (!c) continue;
        try {
            c->check_len(best_len);
        } catch (const base::Error&) {
            return std::nullopt;
        }
    }
    for (auto& c : match.normal)
        if (c) c->set_len(best_len);
    return match;
}

void PrefixCacher::store_recurrent_snapshot(const std::vector<std::uint64_t>& block_hashes,
                                            RecurrentStateSnapshot snapshot) {
    if (off_ || !paged_ || block_hashes.empty() || snapshot.empty()) return;
    if (auto it = snapshot_index_.find(block_hashes); it != snapshot_index_.end()) {
        snapshots_.erase(it->second);
        snapshot_index_.erase(it);
    }
    snapshots_.push_back(SnapshotEntry{block_hashes, std::move(snapshot)});
    snapshot_index_.emplace(block_hashes, std::prev(snapshots_.end()));
    const std::size_t base = std::max<std::size_t>(n_, 1);
    const std::size_t capacity = base > SIZE_MAX / 8 ? SIZE_MAX : base * 8;
    while (snapshots_.size() > capacity) {
        snapshot_index_.erase(snapshots_.front().key);
        snapshots_.pop_front();
    }
}

std::optional<RecurrentStateSnapshot> PrefixCacher::find_recurrent_snapshot(
    const std::vector<std::uint64_t>& block_hashes) {
    if (block_hashes.empty() || off_ || !paged_) return std::nullopt;
    auto it = snapshot_index_.find(block_hashes);
    if (it == snapshot_index_.end()) return std::nullopt;
    snapshots_.splice(snapshots_.end(), snapshots_, it->second);
    return it->second->snapshot;
}

LayerCaches clone_layer_caches(const LayerCaches& caches) {
    LayerCaches out;
    out.reserve(caches.size());
    for (const auto& c : caches) out.push_back(c ? c->clone() : nullptr);
    return out;
}

}  // namespace velto_nimbrel_core
