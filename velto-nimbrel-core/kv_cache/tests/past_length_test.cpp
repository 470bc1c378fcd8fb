#include "platform/tensor/ops.hpp"
#include "velto-nimbrel-core/kv_cache/past_length.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::kv_cache {
namespace {

TEST(NormalCachePastLength, LargestLengthOverNormalAndRotatingLayers) {
    struct Case {
        std::size_t normal, rotating;  // positions appended to each layer
        std::size_t past;
    };
    const Case cases[] = {{0, 0, 0}, {3, 2, 3}, {1, 3, 3}, {5, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.normal << ", " << c.rotating);
        NormalCache cache;
        cache.caches = {KvCache::normal(100), KvCache::rotating(4), KvCache::shared(0)};
        const auto append = [](KvCache& layer, std::size_t n) {
            if (n == 0) return;
            const auto kv = tensor::zeros(tensor::Shape{1, 1, n, 2}, tensor::DType::F32);
            layer.append(kv, kv);
        };
        append(cache.caches[0], c.normal);
        append(cache.caches[1], c.rotating);
        const NormalCachePastLength source(cache);
        const layers_masker::PastLengthSource& past = source;
        EXPECT_EQ(past.past_length(), c.past);
    }
    EXPECT_EQ(normal_cache_past_length(NormalCache{}), 0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::kv_cache
