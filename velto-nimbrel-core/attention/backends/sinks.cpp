#include "velto-nimbrel-core/attention/backends/sinks.hpp"

#include "velto-nimbrel-core/attention/backends/cpu.hpp"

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
    const auto [b, h, len, d] = q.dims4();
    (void)d;
    if (sinks.rank() != 1 || sinks.dim(0) != h)
        throw base::Error(fmt::format("softmax_with_sinks: expected sinks shape [{}], got {}", h,
                                      sinks.shape().to_string()));
    const Tensor kr = repeat_kv_heads(k, kv_groups), vr = repeat_kv_heads(v, kv_groups);
    Tensor scores = attention_matmul(q, kr.t()) * static_cast<double>(score_scale);
    if (mask) scores = scores + mask->to_dtype(scores.dtype());
    const std::size_t kv_len = scores.dim(3);
    // The sink is one more logit per row, dropped after the softmax.
    const Tensor sink_col = sinks.to_dtype(DType::F32).reshape({1, h, 1, 1}).broadcast_as({b, h, len, 1});
    const Tensor p = tensor::softmax_last_dim(tensor::cat({scores.to_dtype(DType::F32), sink_col}, 3))
                         .narrow(3, 0, kv_len)
                         .to_dtype(q.dtype());
    return attention_matmul(p, vr);
}

}  // namespace velto_nimbrel_core::attention::backends
