#pragma once
// The gated delta-net token mixer of the hybrid Qwen models: a short causal
// convolution over q, k and v, then per value head a head_k x head_v state
// matrix updated once per token by the gated delta rule, and a gated RMS
// norm before the output projection. The state lives in the caller's
// hybrid cache; a call reads and replaces the rows it is handed.
//
//   GatedDeltaNetState st{conv_rows, ssm_rows, offset};
//   Tensor y = gated_delta_net_forward(layer, x, st);   // st now holds the new rows

#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/models/gdn/gdn_config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>

namespace velto_nimbrel_core::models::gdn {

// What the layer reads of a model's configuration.
struct GatedDeltaNetConfig {
    std::size_t hidden_size = 0;
    double rms_norm_eps = 1e-6;
    std::size_t linear_conv_kernel_dim = 4;
    std::size_t linear_key_head_dim = 0;
    std::size_t linear_value_head_dim = 0;
    std::size_t linear_num_key_heads = 0;
    std::size_t linear_num_value_heads = 0;
    std::optional<QuantizationConfig> quantization_config;

    std::size_t key_dim() const { return linear_num_key_heads * linear_key_head_dim; }
    std::size_t value_dim() const { return linear_num_value_heads * linear_value_head_dim; }
    std::size_t conv_dim() const { return 2 * key_dim() + value_dim(); }
};

struct GatedRmsNorm {
    tensor::Tensor weight;  // [head_v_dim], applied as stored
    double eps = 0;
};
GatedRmsNorm gated_rms_norm_new(std::size_t size, double eps, const ShardedWeights& vb);
// x / rms(x) · weight · silu(gate) over the last axis, in F32; x's dtype out.
tensor::Tensor gated_rms_norm_forward(const GatedRmsNorm& norm, const tensor::Tensor& x, const tensor::Tensor& gate);

// ln(1 + eˣ), equal to x itself where eˣ would overflow.
float softplus(float x);

struct GatedDeltaNet {
    layers::Linear in_proj_qkvz;  // the grouped rows, whichever form the checkpoint had
    layers::Linear in_proj_ba;
    tensor::Tensor conv1d_weight;  // [conv_dim, 1, K]
    tensor::Tensor dt_bias, A_log;  // [num_v_heads]
    GatedRmsNorm norm;
    QuantMethodHandle out_proj;
    std::size_t num_k_heads = 0, num_v_heads = 0, head_k_dim = 0, head_v_dim = 0, conv_kernel_size = 0, key_dim = 0,
                value_dim = 0;
};

// One sequence batch's rows of a recurrent cache entry.
struct GatedDeltaNetState {
    tensor::Tensor conv_state;       // [batch, conv_dim, K]: the last K inputs, oldest first
    tensor::Tensor recurrent_state;  // [batch, num_v_heads, head_k_dim, head_v_dim]
    std::size_t seqlen_offset = 0;   // tokens already mixed
};

// `weights` at the layer's prefix ("linear_attn" is pushed here). With
// `allow_split_projections` the split tensors (in_proj_qkv + in_proj_z,
// in_proj_b + in_proj_a) stand in for a missing fused one.
GatedDeltaNet gated_delta_net_new(const ShardedWeights& weights, const GatedDeltaNetConfig& config,
                                  const LoadingMetadata& ctx, std::size_t layer_index,
                                  const velto_nimbrel_quant::Comm& comm, bool allow_split_projections);

// The same from a record's view; a view with no key heads is refused naming the field.
GatedDeltaNet gated_delta_net_new(const ShardedWeights& weights, const GdnConfig& config, const LoadingMetadata& ctx,
                                  std::size_t layer_index, const velto_nimbrel_quant::Comm& comm,
                                  bool allow_split_projections);
// The layer's values of a view.
GatedDeltaNetConfig gated_delta_net_config(const GdnConfig& config);

// x [b, s, hidden] to [b, s, hidden]. A sequence with stored state (offset
// above 0) continues its convolution from the stored inputs, however many
// tokens the call brings.
tensor::Tensor gated_delta_net_forward(const GatedDeltaNet& layer, const tensor::Tensor& x, GatedDeltaNetState& state);

// The split rows [q | k | v] and [z] (or [b] and [a]) in the grouped layout.
tensor::Tensor fuse_qkvz(const tensor::Tensor& qkv, const tensor::Tensor& z, std::size_t num_k_heads,
                         std::size_t head_k_dim, std::size_t num_v_heads, std::size_t head_v_dim);
tensor::Tensor fuse_ba(const tensor::Tensor& b, const tensor::Tensor& a, std::size_t num_k_heads,
                       std::size_t num_v_heads);

}  // namespace velto_nimbrel_core::models::gdn
