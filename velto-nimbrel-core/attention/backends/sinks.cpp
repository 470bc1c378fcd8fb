#include "velto-nimbrel-core/attention/backends/sinks.hpp"

#include "velto-nimbrel-core/attention/backends/cpu.hpp"

#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"
#include "velto-nimbrel-quant/utils/ops.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/nn.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::attention::backends {

using tensor::DType;
using tensor::Tensor;

Tensor sinks_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& sinks,
                       const std::optional<Tensor>& mask, std::size_t kv_groups, float score_scale) {
    const std::size_t h = q.dims4()[1];
    if (sinks.rank() != 1 || sinks.dim(0) != h)
        throw base::Error(fmt::format("softmax_with_sinks: expected sinks shape [{}], got {}", h,
                                      sinks.shape().to_string()));
    const Tensor kr = repeat_kv_heads(k, kv_groups), vr = repeat_kv_heads(v, kv_groups);
    const Tensor scores = velto_nimbrel_quant::matmul_cpu_f16(q, kr.t()) * static_cast<double>(score_scale);
    std::optional<Tensor> m;
    if (mask) m = mask->to_dtype(scores.dtype());
    const Tensor p = velto_nimbrel_quant::softmax_with_sinks(scores, sinks.to_dtype(scores.dtype()), m);
    return velto_nimbrel_quant::matmul_cpu_f16(p, vr);
}

}  // namespace velto_nimbrel_core::attention::backends
