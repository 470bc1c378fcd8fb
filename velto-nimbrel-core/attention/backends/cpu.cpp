#include "velto-nimbrel-core/attention/backends/cpu.hpp"

#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/nn.hpp"

#include <algorithm>
#include <vector>

namespace velto_nimbrel_core::attention::backends {

using tensor::DType;
using tensor::Tensor;

namespace {
constexpr std::size_t kChunk = 1024;
}

Tensor repeat_kv_heads(const Tensor& x, std::size_t n) {
    if (n == 1) return x;
    const auto [b, heads, len, d] = x.dims4();
    std::vector<Tensor> copies(n, x);
    return tensor::cat(copies, 2).reshape({b, heads * n, len, d});
}

Tensor naive_attention_matmul(const AttentionParams& params, const Tensor& q, const Tensor& k, const Tensor& v,
                              const std::optional<Tensor>& mask) {
    Tensor att = velto_nimbrel_quant::matmul_cpu_f16(q, k.t()) * static_cast<double>(params.score_scale);
    if (params.soft_cap) {
        const double cap = *params.soft_cap;
        att = tensor::tanh(att * (1.0 / cap)) * cap;
    }
    if (mask) att = att + mask->to_dtype(att.dtype());
    const DType dtype = att.dtype();
    if (dtype == DType::F16 || dtype == DType::BF16)
        att = tensor::softmax_last_dim(att.to_dtype(DType::F32)).to_dtype(dtype);
    else
        att = tensor::softmax_last_dim(att);
    return velto_nimbrel_quant::matmul_cpu_f16(att, v);
}

Tensor naive_attention(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                       const AttentionParams& params) {
    if (q.rank() < 3) tensor::throw_rank_mismatch(3, q.shape());
    const std::size_t len = q.dim(2);
    if (len <= kChunk) return naive_attention_matmul(params, q, k, v, mask);
    std::vector<Tensor> outs;
    for (std::size_t start = 0; start < len; start += kChunk) {
        const std::size_t n = std::min(kChunk, len - start);
        std::optional<Tensor> mask_c;
        if (mask) {
            const int dim = mask->rank() == 2 ? 0 : mask->rank() == 3 ? 1 : 2;
            // A mask broadcast along its query axis serves every chunk as it is.
            mask_c = mask->dim(dim) == 1 ? *mask : mask->narrow(dim, start, n);
        }
        outs.push_back(naive_attention_matmul(params, q.narrow(2, start, n), k, v, mask_c));
    }
    return tensor::cat(outs, 2);
}

Tensor attention_fallback(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                          const AttentionParams& params) {
    q.dims4();
    k.dims4();
    v.dims4();
    const Tensor kr = repeat_kv_heads(k, params.kv_groups), vr = repeat_kv_heads(v, params.kv_groups);
    if (mask && mask->rank() == 2)
        return naive_attention(q.contiguous(), kr.contiguous(), vr.contiguous(), mask, params);
    return naive_attention(q, kr, vr, mask, params);
}

}  // namespace velto_nimbrel_core::attention::backends
