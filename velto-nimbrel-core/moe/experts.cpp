#include "velto-nimbrel-core/moe/experts.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::moe {

using tensor::DType;
using tensor::Tensor;

namespace {

void expect_shape(const tensor::QTensor& t, const tensor::Shape& want, const char* name) {
    if (!(t.shape() == want))
        throw base::Error(fmt::format("expert stack {}: expected shape {}, got {}", name, want.to_string(),
                                      t.shape().to_string()));
}

}  // namespace

GgufMoeExperts GgufMoeExperts::create(const MoeExpertsConfig& cfg, tensor::QTensor gate, tensor::QTensor up,
                                      tensor::QTensor down, layers::Activation activation) {
    const std::size_t e = cfg.num_experts, h = cfg.hidden_size, i = cfg.moe_intermediate_size;
    expect_shape(gate, {e, i, h}, "gate");
    expect_shape(up, {e, i, h}, "up");
    expect_shape(down, {e, h, i}, "down");
    return {activation, std::move(gate), std::move(up), std::move(down), cfg.num_experts, cfg.num_experts_per_tok};
}

Tensor GgufMoeExperts::forward(const Tensor& xs, const Tensor& topk_weights, const Tensor& topk_ids) const {
    const auto [b, s, h] = xs.dims3();
    const std::size_t n = b * s;
    topk_weights.dims2();
    const auto [id_rows, k] = topk_ids.dims2();
    if (topk_ids.dtype() != DType::U32) tensor::throw_dtype_mismatch("moe experts ids", DType::U32, topk_ids.dtype());
    if (id_rows != n || topk_weights.dim(0) != n || topk_weights.dim(1) != k)
        throw base::Error(fmt::format("moe experts: routing {} and {} do not fit {} tokens",
                                      topk_weights.shape().to_string(), topk_ids.shape().to_string(), n));
    // An id past the stack would read another expert's (or no) memory.
    for (std::uint32_t id : topk_ids.to_vec<std::uint32_t>())
        if (id >= num_experts)
            throw base::Error(fmt::format("expert id {} is out of range for {} experts", id, num_experts));
    const Tensor x = xs.reshape({n, 1, h});
    const Tensor g = tensor::indexed_moe_forward(gate, x, topk_ids);  // [n, k, I]
    const Tensor u = tensor::indexed_moe_forward(up, x, topk_ids);
    const Tensor mid = layers::activation_forward(activation, g) * u;
    const Tensor d = tensor::indexed_moe_forward(down, mid, topk_ids);  // [n, k, H]
    const Tensor w = topk_weights.to_dtype(DType::F32).reshape({n, k, 1});
    return tensor::sum(d * w, {1}).reshape({b, s, h}).to_dtype(xs.dtype());
}

}  // namespace velto_nimbrel_core::moe
