#pragma once
// The paged KV cache's size: tokens per block and blocks per layer.

#include <cstddef>
#include <cstdint>

namespace velto_nimbrel_core::paged_attention {

enum class PagedCacheType : std::uint8_t { Auto, F8E4M3 };

struct PagedCacheConfig {
    std::size_t block_size = 32;
    std::size_t num_gpu_blocks = 0;
    PagedCacheType cache_type = PagedCacheType::Auto;
};

}  // namespace velto_nimbrel_core::paged_attention
