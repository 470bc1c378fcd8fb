#include "velto-nimbrel-core/attention/attention.hpp"

#include "velto-nimbrel-core/attention/backends/cpu.hpp"
#include "velto-nimbrel-core/attention/backends/flash.hpp"
#include "velto-nimbrel-core/attention/backends/sinks.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <vector>

namespace velto_nimbrel_core::attention {

using layers_masker::AttentionMask;
using tensor::DType;
using tensor::Tensor;

namespace {

// The keys each query sees: a causal mask's own limits, else the layer's
// window (which, in a decode step, keeps the last `window` keys).
backends::KeyLimits limits_of(const AttentionMask& mask, const AttentionParams& params) {
    if (const auto* causal = mask.causal_mask())
        return {true, causal->sliding_window ? causal->sliding_window : params.sliding_window};
    return {false, params.sliding_window};
}

// Flash kernels over head-major tensors.
Tensor flash(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionParams& params,
             const backends::KeyLimits& limits) {
    const DType dtype = q.dtype();
    if (dtype != DType::F32 && dtype != DType::F16 && dtype != DType::BF16) throw base::Error("Unsupported data type");
    return backends::cpu_flash_attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), params, limits);
}

Tensor sinks_whole_batch(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionMask& mask,
                         const AttentionParams& params) {
    if (const Tensor* t = mask.custom_tensor())
        return backends::sinks_attention(q, k, v, *params.sinks, *t, params.kv_groups, params.score_scale);
    return flash(q, k, v, params, limits_of(mask, params));
}

// [total, kv_heads, d] keys or values of a packed batch.
Tensor packed(const Tensor& x) {
    if (x.rank() != 4) return x;
    const Tensor y = x.dim(0) == 1 ? x.squeeze(0) : x;
    return y.transpose(0, 1);
}

std::vector<std::uint32_t> offsets_of(const Tensor& t, std::size_t batch) {
    auto out = t.to_dtype(DType::U32).to_vec<std::uint32_t>();
    if (out.size() < batch + 1) base::panic("packed attention: offset list shorter than batch + 1");
    return out;
}

Tensor sink_path(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionMask& mask,
                 const VarlenParams* varlen, const AttentionParams& params) {
    const auto [batch, heads, s_len, d] = q.dims4();
    if (!varlen || batch < 2) return sinks_whole_batch(q, k, v, mask, params);
    const PerDevice& key_map =
        params.sliding_window && varlen->sliding_key_offsets ? *varlen->sliding_key_offsets : varlen->key_offsets;
    const Tensor* ck_t = key_map.find(tensor::Device::cpu());
    if (!ck_t) return sinks_whole_batch(q, k, v, mask, params);
    const Tensor* cq_t = varlen->query_offsets.find(tensor::Device::cpu());
    if (!cq_t) base::panic("packed attention: no query offsets for the processor");
    const auto cq = offsets_of(*cq_t, batch), ck = offsets_of(*ck_t, batch);
    const Tensor kp = packed(k), vp = packed(v);
    std::vector<Tensor> outs;
    for (std::size_t i = 0; i < batch; ++i) {
        const std::size_t lq = cq[i + 1] - cq[i], lk = ck[i + 1] - ck[i];
        const Tensor qi = q.narrow(0, i, 1).narrow(2, 0, lq);
        const Tensor ki = kp.narrow(0, ck[i], lk).transpose(0, 1).unsqueeze(0);
        const Tensor vi = vp.narrow(0, ck[i], lk).transpose(0, 1).unsqueeze(0);
        // Each sequence is causal over its own keys.
        Tensor oi = flash(qi, ki, vi, params, {true, params.sliding_window});
        if (lq < s_len) oi = tensor::cat({oi, tensor::zeros({1, heads, s_len - lq, d}, q.dtype(), q.device())}, 2);
        outs.push_back(oi);
    }
    return tensor::cat(outs, 0);
}

}  // namespace

Tensor scaled_dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionMask& mask,
                                    const VarlenParams* varlen, const AttentionParams& params) {
    if (params.sinks) return sink_path(q, k, v, mask, varlen, params);
    if (const Tensor* t = mask.custom_tensor()) return backends::attention_fallback(q, k, v, *t, params);
    if (!q.device().is_cpu()) return backends::attention_fallback(q, k, v, mask.to_tensor(), params);
    return flash(q, k, v, params, limits_of(mask, params));
}

}  // namespace velto_nimbrel_core::attention
