#include "velto-nimbrel-core/paged_attention/encoder_cache.hpp"

#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core::paged_attention;
using tensor::Tensor;

// One image per row of pixel values; the "encoder" doubles each row and
// records the batch sizes it saw.
struct Encoder {
    std::vector<std::size_t> batches;
    ImageEncoder fn() {
        return [this](const Tensor& pixels) {
            batches.push_back(pixels.dim(0));
            return std::vector<Tensor>{pixels * 2.0};
        };
    }
};

Tensor pixels(std::vector<float> rows) { return tensor::from_vector(rows, {rows.size(), 1}); }

TEST(EncoderCache, OnlyMissingImagesAreEncoded) {
    EncoderCache cache;
    std::mutex m;
    Encoder enc;
    cache.insert(20, {tensor::from_vector(std::vector<float>{40.0f})});
    const std::uint64_t keys[] = {10, 20, 30};
    const auto out = encode_images_cached(keys, pixels({1, 2, 3}), m, cache, enc.fn());
    EXPECT_EQ(enc.batches, (std::vector<std::size_t>{2}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to_vec<float>(), (std::vector<float>{2, 40, 6}));
    EXPECT_EQ(cache.counters().hits->load(), 1u);
    EXPECT_EQ(cache.counters().misses->load(), 2u);
}

TEST(EncoderCache, SameImageTwiceAndEmptyKeys) {
    EncoderCache cache;
    std::mutex m;
    Encoder enc;
    const std::uint64_t keys[] = {5, 5};
    encode_images_cached(keys, pixels({1, 1}), m, cache, enc.fn());
    EXPECT_EQ(enc.batches, (std::vector<std::size_t>{2}));  // all missing: the batch goes as it is
    EXPECT_EQ(cache.size(), 1u);
    encode_images_cached({}, pixels({1, 2, 3}), m, cache, enc.fn());
    EXPECT_EQ(enc.batches.back(), 3u);
    EXPECT_EQ(cache.counters().misses->load(), 2u);  // no lookups for an empty key list
}

TEST(EncoderCache, LeastRecentlyUsedEviction) {
    EncoderCache cache;
    for (std::uint64_t k = 0; k < 32; ++k) cache.insert(k, {});
    ASSERT_TRUE(cache.get(0));  // a hit saves the oldest
    cache.insert(100, {});
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_FALSE(cache.get(1));
    EXPECT_TRUE(cache.get(0));
    cache.insert(100, {});  // existing key: nothing else goes, it becomes the newest
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_EQ(cache.keys().back(), 100u);
}

TEST(EncoderCache, CacheKeysPairSpansWithHashes) {
    const std::pair<std::size_t, std::size_t> spans[] = {{2, 4}, {10, 4}, {20, 4}};
    const std::uint64_t hashes[] = {123, 456};
    const auto keys = make_image_cache_keys(spans, hashes, "img");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (MediaCacheKey{"img:123", 2, 4}));
    EXPECT_EQ(keys[1], (MediaCacheKey{"img:456", 10, 4}));
}

}  // namespace
