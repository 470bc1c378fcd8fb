#pragma once
// Attention with per-head sink logits: each head's sink takes a share of the
// softmax weight but has no value row, so a row's weights sum to less than 1.

#include "velto-nimbrel-core/attention/attention_params.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>

namespace velto_nimbrel_core::attention::backends {

// The explicit form over an additive mask tensor: q [b, h, q_len, d], k and v
// [b, kv_heads, kv_len, d], sinks [h].
tensor::Tensor sinks_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                               const tensor::Tensor& sinks, const std::optional<tensor::Tensor>& mask,
                               std::size_t kv_groups, float score_scale);

}  // namespace velto_nimbrel_core::attention::backends
