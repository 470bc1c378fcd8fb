#pragma once
// Configuration of a Gemma 3n multimodal checkpoint (config.json): the text
// decoder, the vision tower and the audio tower. The prompt enhancer's Gemma
// 3n presets are read through it.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

// The feed-forward width of the text decoder: one width for every layer, one
// per layer, or (after a MatFormer slice is applied) the slice's per-layer
// widths beside the full model's.
struct IntermediateSize {
    struct Matformer {
        std::vector<std::uint64_t> sliced;
        std::vector<std::uint64_t> full;
        bool operator==(const Matformer&) const = default;
    };
    std::variant<std::uint64_t, std::vector<std::uint64_t>, Matformer> value;
};
// Read as the untagged choice "IntermediateSizeHelper": one integer, then a
// list of integers. A Matformer value has no JSON form to read.
json::Kind<IntermediateSize> json_description(const IntermediateSize*);

struct Gemma3nTextConfig {
    bool attention_bias = false;
    std::uint64_t head_dim = 0;
    layers::Activation hidden_activation;
    std::uint64_t hidden_size = 0;
    IntermediateSize intermediate_size;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_kv_shared_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t sliding_window = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    double rope_local_base_freq = 0;
    std::uint64_t sliding_window_pattern = 0;
    std::optional<gemma3::Gemma3RopeScalingConfig> rope_scaling;
    std::uint64_t vocab_size_per_layer_input = 0;
    std::uint64_t hidden_size_per_layer_input = 0;
    std::uint64_t altup_num_inputs = 0;
    std::vector<std::string> layer_types;
    std::uint64_t altup_active_idx = 0;
    std::optional<double> altup_coef_clip;
    std::uint64_t laurel_rank = 0;
    bool altup_correct_scale = false;
    std::vector<double> activation_sparsity_pattern;
    std::optional<double> final_logit_softcapping;
};
const json::Record<Gemma3nTextConfig>& json_description(const Gemma3nTextConfig*);

struct Gemma3nAudioConfig {
    std::uint64_t input_feat_size = 0;
    std::uint64_t hidden_size = 0;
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
    double rms_norm_eps = 0;
    std::int64_t vocab_offset = 0;
};
const json::Record<Gemma3nAudioConfig>& json_description(const Gemma3nAudioConfig*);

// The sub-sampling convolution defaults shared with the Gemma 4 audio tower.
std::vector<std::uint64_t> default_sscp_conv_channel_size();
std::vector<std::vector<std::uint64_t>> default_sscp_conv_kernel_size();
std::vector<std::vector<std::uint64_t>> default_sscp_conv_stride_size();

struct Gemma3nVisionConfig {
    std::uint64_t hidden_size = 0;
    std::int64_t vocab_offset = 0;
    std::uint64_t vocab_size = 0;
};
const json::Record<Gemma3nVisionConfig>& json_description(const Gemma3nVisionConfig*);

struct Gemma3nConfig {
    Gemma3nTextConfig text_config;
    Gemma3nVisionConfig vision_config;
    Gemma3nAudioConfig audio_config;
    std::uint64_t audio_soft_tokens_per_image = 0;
};
const json::Record<Gemma3nConfig>& json_description(const Gemma3nConfig*);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
