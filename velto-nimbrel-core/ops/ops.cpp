#include "velto-nimbrel-core/ops/ops.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/indexing.hpp"

#include <vector>

namespace velto_nimbrel_core::ops {

tensor::Tensor repeat_interleave(const tensor::Tensor& x, std::size_t repeats, int dim) {
    if (!tensor::is_float(x.dtype())) tensor::throw_unsupported_dtype("repeat_interleave", x.dtype());
    const std::size_t n = x.dim(dim);
    std::vector<std::uint32_t> ids;
    ids.reserve(n * repeats);
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < repeats; ++r) ids.push_back(i);
    return tensor::index_select(x, tensor::from_vector(ids, {ids.size()}, x.device()), dim);
}

}  // namespace velto_nimbrel_core::ops
