#pragma once
// The Gemma 3n audio encoder: two strided convolution blocks with a running
// channel norm over time, a projection to the model width, then conformer
// blocks (half-step feed-forward, chunked local attention with relative
// positions, a causal light convolution, half-step feed-forward).
//
//   auto tower = Gemma3nAudioTower::create(cfg.audio_config, root.push_prefix("model").push_prefix("audio_tower"));
//   auto [encodings, mask] = tower.forward(mel, mel_mask);   // [B, T, 128], [B, T] -> [B, T / 16, 1536]

#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

using velto_nimbrel_quant::QuantMethodHandle;
using velto_nimbrel_quant::ShardedWeights;

struct SubsampleConvNorm {
    std::vector<std::size_t> feature_dims;
    std::size_t num_channels = 0;
    double eps = 0;
    tensor::Tensor weight;
    // x [B, T, F, C] normalised by the running mean and variance over time.
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct SubsampleConvBlock {
    velto_nimbrel_quant::Conv2dLayer conv;
    SubsampleConvNorm norm;
    // Frequency before, frequency after, time before, time after.
    std::array<std::size_t, 4> padding{};
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct SubsampleConvProjection {
    SubsampleConvBlock conv_0, conv_1;
    QuantMethodHandle input_proj_linear;
};

struct ConformerFfw {
    layers::RmsNorm pre_layer_norm, post_layer_norm;
    QuantMethodHandle ffw_layer_1, ffw_layer_2;
    double residual_weight = 0.5;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct ConformerLconv1d {
    layers::RmsNorm pre_layer_norm, conv_norm;
    QuantMethodHandle linear_start, linear_end;
    velto_nimbrel_quant::Conv1dLayer depthwise_conv1d;  // F32 weight
    std::size_t causal_padding = 0;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct RelativePositionEmbedding {
    QuantMethodHandle pos_proj;
    tensor::Tensor inv_timescales;  // F32 [1, 1, hidden / 2]
    tensor::Tensor pos_indices;     // I64 [1, P]
    std::size_t num_heads = 0, head_dim = 0;
};

struct ConformerAttn {
    RelativePositionEmbedding relative_position_embedding;
    tensor::Tensor per_dim_scale;
    QuantMethodHandle q_proj, k_proj, v_proj;
    tensor::Tensor local_causal_valid_mask;  // U8 [chunk, context]
    tensor::Tensor invalid_logits_tensor;    // F32 scalar
    tensor::Tensor per_dim_scale_softplus;   // F32 [head_dim]
    std::size_t num_heads = 0, head_dim = 0, chunk_size = 0, max_future_horizon = 0, max_past_horizon = 0,
                context_size = 0;
    double q_scale = 0, logit_cap = 0;

    // x [B, T, hidden], mask [B, T] (or [B, T, 1]; 0 = valid) -> [B, T, heads, head_dim].
    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& mask) const;
    // [B, T, ...] -> [B, U, W, ...]: each query block's window of frames.
    tensor::Tensor extract_context_windows(const tensor::Tensor& x) const;
    tensor::Tensor relative_position_logits(const tensor::Tensor& queries, const tensor::Tensor& keys) const;
};

// [B, T, ...] -> [B, ceil(T / c), c, ...], zero frames appended.
tensor::Tensor split_into_query_blocks(const tensor::Tensor& x, std::size_t chunk);
// positions [1, P], inv_timescales [1, 1, K] -> [1, P, 2K]: sines then cosines.
tensor::Tensor timing_signal(const tensor::Tensor& positions, const tensor::Tensor& inv_timescales, tensor::DType dtype);

struct ConformerBlock {
    ConformerFfw ffw_layer_start, ffw_layer_end;
    layers::RmsNorm pre_attn_norm, post_norm, norm;
    ConformerAttn attn;
    QuantMethodHandle post;
    std::size_t hidden_size = 0;
    ConformerLconv1d lconv1d;
    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& mask) const;
};

class Gemma3nAudioTower {
public:
    static Gemma3nAudioTower create(const Gemma3nAudioConfig& config, const ShardedWeights& vb);
    // features [B, T, F], mask [B, T] -> encodings [B, T', hidden] (padded
    // frames zero) and the mask at the encodings' frames.
    std::pair<tensor::Tensor, tensor::Tensor> forward(const tensor::Tensor& features, const tensor::Tensor& mask) const;

    SubsampleConvProjection subsample_conv_projection;
    std::vector<ConformerBlock> conformer;
    std::vector<std::vector<std::uint64_t>> sscp_conv_stride_size;
    std::size_t conf_reduction_factor = 0;
};

}  // namespace velto_nimbrel_core::vision_models::gemma3n
