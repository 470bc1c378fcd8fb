#pragma once
// The conformer audio encoder: global feature normalisation, convolution
// subsampling, windows of 500 frames, a relative position bias as the
// attention mask, and blocks of half feed-forward, self-attention,
// convolution module, half feed-forward and a closing norm.
//
//     ConformerEncoder enc = conformer_encoder_new(cfg, vb.push_prefix("encoder"));
//     auto [frames, mask] = conformer_encoder_forward(enc, features, frame_mask);   // [B, T', D]

#include "platform/json/json.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/vision_models/conformer/nemo.hpp"
#include "velto-nimbrel-core/vision_models/conformer/pos_embed.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::conformer {

struct EncoderEmbeddingConfig {
    std::uint64_t input_size = 0;
};
const json::Record<EncoderEmbeddingConfig>& json_description(const EncoderEmbeddingConfig*);

std::string default_input_layer();         // "nemo_conv"
std::string default_attention_glu_type();  // "swish"

struct ConformerEncoderConfig {
    std::uint64_t input_size = 0;
    std::int32_t chunk_size = 0;
    std::uint64_t left_chunk = 0;
    std::optional<std::uint64_t> num_lang;
    std::uint64_t attention_dim = 256;
    std::uint64_t attention_heads = 4;
    std::uint64_t linear_units = 2048;
    std::uint64_t num_blocks = 6;
    std::string input_layer = default_input_layer();
    bool causal = true;
    bool batch_norm = false;
    std::uint64_t ext_pw_out_channel = 0;
    std::uint64_t ext_pw_kernel_size = 1;
    std::uint64_t depthwise_seperable_out_channel = 256;
    std::uint64_t depthwise_multiplier = 1;
    std::uint64_t chunk_se = 0;
    std::uint64_t kernel_size = 3;
    layers::Activation activation{layers::Activation::Kind::Relu};
    layers::Activation conv_activation{layers::Activation::Kind::Relu};
    layers::Activation conv_glu_type{layers::Activation::Kind::Sigmoid};
    bool bias_in_glu = true;
    bool linear_glu_in_convm = false;
    std::string attention_glu_type = default_attention_glu_type();
    bool export_ = false;  // "export"
    std::int32_t extra_layer_output_idx = -1;
    std::optional<RelativeAttentionBiasArgs> relative_attention_bias_args;
    std::uint64_t time_reduction = 4;
    NemoConvConfig nemo_conv_settings;
    bool replication_pad_for_subsample_embedding = false;
    std::uint64_t attention_group_size = 1;
    std::optional<EncoderEmbeddingConfig> encoder_embedding_config;
};
const json::Record<ConformerEncoderConfig>& json_description(const ConformerEncoderConfig*);

struct ConformerFeedForward {
    layers::LayerNorm layer_norm;
    layers::Activation activation;
    layers::Linear linear;  // net.0.linear, D -> 2U
    layers::Linear out;     // net.2, U -> D

    static ConformerFeedForward create(const ConformerEncoderConfig& config,
                                       const velto_nimbrel_quant::ShardedWeights& vb);
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct ConformerAttention {
    velto_nimbrel_quant::QuantMethodHandle linear_q, linear_k, linear_v, linear_out;
    std::size_t dim = 0, heads = 0, head_dim = 0;
    float scale = 1.0f;
};

struct GluPointwiseConv {
    layers::Activation glu_type;
    velto_nimbrel_quant::Conv1dLayer ext_pw_conv_1d;  // D -> 2C
    std::optional<tensor::Tensor> b1, b2;             // [1, C, 1]
};

struct DepthwiseSeparableConv1d {
    velto_nimbrel_quant::Conv1dLayer dw_conv;                 // D -> D*m, groups D
    std::optional<velto_nimbrel_quant::Conv1dLayer> pw_conv;  // D*m -> P
};

struct ConformerConvModule {
    ConformerEncoderConfig config;
    layers::LayerNorm layer_norm;
    GluPointwiseConv glu;
    layers::Activation act;
    struct BatchNorm {
        tensor::Tensor running_mean, running_var, weight, bias;
    };
    std::optional<BatchNorm> bn_layer;
    DepthwiseSeparableConv1d dw_sep_conv_1d;
    std::optional<layers::Linear> ln2;
    velto_nimbrel_quant::Conv1dLayer ext_pw_conv_1d;  // D -> C
    std::optional<layers::Linear> ln1;                // C -> D
    bool fix_len1 = false;

    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct ConformerEncoderLayer {
    ConformerConvModule conv;
    ConformerFeedForward feed_forward_in, feed_forward_out;
    layers::LayerNorm layer_norm_att, layer_norm;
    ConformerAttention self_attn;
};

struct ConformerEncoder {
    NemoConvSubsampling subsampling;
    std::vector<ConformerEncoderLayer> layers;
    RelativeAttentionBiasLayer relative_bias;
    tensor::Tensor global_invstd, global_mean;
};

// Throws base::Error naming the violated condition (input layer, the
// subsampling's checks, bias type, group size, heads, ext_pw_out_channel,
// linear_glu_in_convm) or the weight reader's error.
ConformerEncoder conformer_encoder_new(ConformerEncoderConfig config, const velto_nimbrel_quant::ShardedWeights& vb);

// features [B, T, F]; frame_mask [B, T] (1 real, 0 padding). Gives the frames
// [B, T', D] and, with a frame mask, the padding mask [B, 1, T'] (U8).
std::pair<tensor::Tensor, std::optional<tensor::Tensor>> conformer_encoder_forward(
    const ConformerEncoder& encoder, const tensor::Tensor& features, const std::optional<tensor::Tensor>& frame_mask);

}  // namespace velto_nimbrel_core::vision_models::conformer
