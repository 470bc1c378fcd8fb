#pragma once
// A medium's cache key and the token positions it occupies in a sequence.

#include <cstddef>
#include <string>

namespace velto_nimbrel_core::paged_attention {

struct MediaCacheKey {
    std::string key;  // "img:" or "audio:" and the content hash in decimal
    std::size_t span_start = 0;
    std::size_t span_len = 0;
    friend bool operator==(const MediaCacheKey&, const MediaCacheKey&) = default;
};

}  // namespace velto_nimbrel_core::paged_attention
