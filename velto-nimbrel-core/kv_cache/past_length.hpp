#pragma once
// A model's normal KV cache as the mask builders' past-length source.
//
//   auto guard = cache.normal();
//   const NormalCachePastLength past(*guard);
//   auto mask = layers_masker::make_causal_mask(input_ids, past, dtype, window);

#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"

#include <cstddef>

namespace velto_nimbrel_core::kv_cache {

// The largest current length among the cache's normal and rotating layers;
// shared layers and a cache without layers count 0.
std::size_t normal_cache_past_length(const NormalCache& cache);

class NormalCachePastLength final : public layers_masker::PastLengthSource {
public:
    explicit NormalCachePastLength(const NormalCache& cache) : cache_(cache) {}
    std::size_t past_length() const override { return normal_cache_past_length(cache_); }

private:
    const NormalCache& cache_;
};

}  // namespace velto_nimbrel_core::kv_cache
