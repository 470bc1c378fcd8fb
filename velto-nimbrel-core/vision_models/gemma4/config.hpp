#pragma once
// Configuration of a Gemma 4 multimodal checkpoint (config.json): the text
// decoder, the vision tower, the optional audio tower and the special token
// ids.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma4 {

// The rotary settings of the layers of one attention kind.
struct Gemma4RopeLayerParams {
    std::optional<double> rope_theta;
    std::optional<std::string> rope_type;
    std::optional<double> partial_rotary_factor;
};
const json::Record<Gemma4RopeLayerParams>& json_description(const Gemma4RopeLayerParams*);

// "rope_parameters": per-attention-kind settings, flat settings, or both.
struct Gemma4RopeParameters {
    std::optional<Gemma4RopeLayerParams> full_attention;
    std::optional<Gemma4RopeLayerParams> sliding_attention;
    std::optional<double> rope_theta;
    std::optional<std::string> rope_type;
    std::optional<double> partial_rotary_factor;
};
const json::Record<Gemma4RopeParameters>& json_description(const Gemma4RopeParameters*);

// The vision tower.
struct Gemma4VisionConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t head_dim = 0;
    layers::Activation hidden_activation;
    double rms_norm_eps = 0;
    std::uint64_t patch_size = 0;
    std::uint64_t position_embedding_size = 0;
    std::uint64_t pooling_kernel_size = 0;
    std::uint64_t default_output_length = 0;
    bool use_clipped_linears = false;
    bool standardize = false;
    std::optional<Gemma4RopeParameters> rope_parameters;
};
const json::Record<Gemma4VisionConfig>& json_description(const Gemma4VisionConfig*);

// The text decoder.
struct Gemma4TextConfig {
    bool attention_bias = false;
    std::uint64_t head_dim = 0;
    layers::Activation hidden_activation;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t sliding_window = 0;
    std::optional<double> final_logit_softcapping;
    std::uint64_t query_pre_attn_scalar = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::uint64_t sliding_window_pattern = 0;
    std::vector<std::string> layer_types;
    std::uint64_t global_head_dim = 0;
    bool attention_k_eq_v = false;
    std::optional<std::uint64_t> num_global_key_value_heads;
    bool enable_moe_block = false;
    std::optional<std::uint64_t> num_experts;
    std::optional<std::uint64_t> top_k_experts;
    std::optional<std::uint64_t> expert_intermediate_size;
    std::uint64_t num_kv_shared_layers = 0;
    std::optional<std::uint64_t> hidden_size_per_layer_input;
    std::optional<std::uint64_t> vocab_size_per_layer_input;
    bool use_double_wide_mlp = false;
    std::optional<Gemma4RopeParameters> rope_parameters;
    std::optional<std::string> use_bidirectional_attention;
};
const json::Record<Gemma4TextConfig>& json_description(const Gemma4TextConfig*);

// The audio tower; several fields also take a second key.
struct Gemma4AudioConfig {
    std::uint64_t input_feat_size = 0;
    std::uint64_t hidden_size = 0;
    std::optional<std::uint64_t> output_proj_dims;  // absent: 1536; null: no output projection
    std::optional<std::uint64_t> conf_hidden_size;
    std::optional<std::uint64_t> conf_positional_bias_size;
    std::uint64_t conf_attention_chunk_size = 0;
    std::uint64_t conf_attention_context_left = 0;
    std::uint64_t conf_attention_context_right = 0;
    double conf_attention_invalid_logits_value = 0;
    double conf_attention_logit_cap = 0;
    std::uint64_t conf_num_attention_heads = 0;
    std::uint64_t conf_num_hidden_layers = 0;
    std::uint64_t conf_conv_kernel_size = 0;
    std::uint64_t conf_reduction_factor = 0;
    double conf_residual_weight = 0;
    std::vector<std::uint64_t> sscp_conv_channel_size;
    std::vector<std::vector<std::uint64_t>> sscp_conv_kernel_size;
    std::vector<std::vector<std::uint64_t>> sscp_conv_stride_size;
    std::uint64_t vocab_size = 0;
    double sscp_conv_group_norm_eps = 0;
    double sscp_conv_eps = 0;
    std::string sscp_conv_norm_type;
    std::string sscp_conv_padding_type;
    std::optional<std::uint64_t> sscp_conv_time_pad_top;
    std::optional<std::uint64_t> sscp_conv_time_pad_bottom;
    bool streaming = false;
    double rms_norm_eps = 0;
    std::int64_t vocab_offset = 0;
    double gradient_clipping = 0;
    double embedding_norm_eps = 0;
    bool use_clipped_linears = false;
};
const json::Record<Gemma4AudioConfig>& json_description(const Gemma4AudioConfig*);

struct Gemma4Config {
    Gemma4TextConfig text_config{};
    Gemma4VisionConfig vision_config{};
    std::optional<Gemma4AudioConfig> audio_config;
    std::uint64_t image_token_id = 0;
    std::uint64_t audio_token_id = 0;
    std::uint64_t video_token_id = 0;
    std::uint64_t boi_token_id = 0;
    std::uint64_t eoi_token_id = 0;
    std::uint64_t boa_token_id = 0;
    std::uint64_t eoa_token_id = 0;
    std::optional<std::uint64_t> _eoa_token_index;
    std::optional<std::uint64_t> audio_ms_per_token;
    std::optional<std::uint64_t> vision_soft_tokens_per_image;
};
const json::Record<Gemma4Config>& json_description(const Gemma4Config*);

}  // namespace velto_nimbrel_core::vision_models::gemma4
