#pragma once
// The one attention operation of every model: softmax(scale · q·kᵀ + mask)·v
// per head.
//
//   q [batch, heads, q_len, d]; k, v [batch, kv_heads, kv_len, d] (kv_heads
//   divides heads; kv_len counts the cached keys and this step's).
//
// Unmasked and causal steps run the flash kernels block by block, with the
// grouped key/value heads read in place: no score matrix, no repeated heads.
// A mask tensor (padding masks, chunked masks) takes the explicit score path.

#include "velto-nimbrel-core/attention/attention_params.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"

#include "platform/tensor/tensor.hpp"

namespace velto_nimbrel_core::attention {

// `varlen` (may be null) describes a packed batch; only the sink path reads it.
tensor::Tensor scaled_dot_product_attention(const tensor::Tensor& q, const tensor::Tensor& k,
                                            const tensor::Tensor& v, const layers_masker::AttentionMask& mask,
                                            const VarlenParams* varlen, const AttentionParams& params);

}  // namespace velto_nimbrel_core::attention
