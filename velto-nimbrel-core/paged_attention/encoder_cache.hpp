#pragma once
// Encoder outputs of recently seen media, keyed by content hash (least
// recently used first, 32 entries), and the media cache keys that block
// hashing mixes into the blocks a medium overlaps.

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/paged_attention/media_cache_key.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::paged_attention {

class EncoderCache {
public:
    static constexpr std::size_t kCapacity = 32;

    EncoderCache();

    // A hit makes the entry the newest.
    std::optional<std::vector<tensor::Tensor>> get(std::uint64_t key);
    void insert(std::uint64_t key, std::vector<tensor::Tensor> tensors);

    EncoderCacheCounters counters() const { return {hits_, misses_}; }
    std::size_t size() const { return entries_.size(); }
    // Keys, least recently used first.
    std::vector<std::uint64_t> keys() const;

private:
    using Entry = std::pair<std::uint64_t, std::vector<tensor::Tensor>>;
    std::list<Entry> entries_;
    std::map<std::uint64_t, std::list<Entry>::iterator> index_;
    std::shared_ptr<std::atomic<std::uint64_t>> hits_;
    std::shared_ptr<std::atomic<std::uint64_t>> misses_;
};

// The model's image encoder: pixel values of a batch (first dimension over
// the images) to its output tensors (first dimension over the images).
using ImageEncoder = std::function<std::vector<tensor::Tensor>(const tensor::Tensor& pixel_values)>;

// Encodes only the images whose keys miss the cache, in one batch, and
// assembles one stacked tensor per encoder output in batch order.
std::vector<tensor::Tensor> encode_images_cached(std::span<const std::uint64_t> keys,
                                                 const tensor::Tensor& pixel_values, std::mutex& cache_mutex,
                                                 EncoderCache& cache, const ImageEncoder& encoder);

// One key per (span, hash) pair: prefix, ":" and the hash in decimal.
std::vector<MediaCacheKey> make_image_cache_keys(std::span<const std::pair<std::size_t, std::size_t>> spans,
                                                 std::span<const std::uint64_t> hashes, std::string_view prefix);

}  // namespace velto_nimbrel_core::paged_attention
