#include "velto-nimbrel-core/device_map/repeat_kv.hpp"

#include "platform/tensor/errors.hpp"
#include "platform/tensor/indexing.hpp"

namespace velto_nimbrel_core::device_map {

tensor::Tensor repeat_kv_heads(tensor::Tensor x, std::size_t n) {
    if (n == 1) return x;
    if (x.rank() != 4) tensor::throw_rank_mismatch(4, x.shape());
    const auto [b, heads, s, d] = x.dims4();
    // One join along the sequence axis, then a view: head h lands at h × n .. h × n + n − 1.
    return tensor::cat(std::vector<tensor::Tensor>(n, x), 2).reshape({b, heads * n, s, d});
}

}  // namespace velto_nimbrel_core::device_map
