#pragma once
// The explicit score path: q·kᵀ, soft cap, an additive mask, softmax, ·v,
// in chunks of at most 1024 query positions.

#include "velto-nimbrel-core/attention/attention_params.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>

namespace velto_nimbrel_core::attention::backends {

// q [b, h, q_len, d], k and v [b, kv_heads, kv_len, d] with h = kv_heads *
// kv_groups; the mask broadcasts to [b, h, q_len, kv_len].
tensor::Tensor attention_fallback(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                                  const std::optional<tensor::Tensor>& mask, const AttentionParams& params);
// k and v already carry every query head.
tensor::Tensor naive_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                               const std::optional<tensor::Tensor>& mask, const AttentionParams& params);
tensor::Tensor naive_attention_matmul(const AttentionParams& params, const tensor::Tensor& q,
                                      const tensor::Tensor& k, const tensor::Tensor& v,
                                      const std::optional<tensor::Tensor>& mask);
// [b, kv_heads, len, d] -> [b, kv_heads * n, len, d], each head repeated n
// times in a row.
tensor::Tensor repeat_kv_heads(const tensor::Tensor& x, std::size_t n);

}  // namespace velto_nimbrel_core::attention::backends
