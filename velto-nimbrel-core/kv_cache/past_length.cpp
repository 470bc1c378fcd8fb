#include "velto-nimbrel-core/kv_cache/past_length.hpp"

#include <algorithm>

namespace velto_nimbrel_core::kv_cache {

std::size_t normal_cache_past_length(const NormalCache& cache) {
    std::size_t n = 0;
    for (const KvCache& c : cache.caches) n = std::max(n, c.current_seq_len());
    return n;
}

}  // namespace velto_nimbrel_core::kv_cache
