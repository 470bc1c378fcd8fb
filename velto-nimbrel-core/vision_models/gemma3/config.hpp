#pragma once
// Configuration of a Gemma 3 checkpoint (config.json): a multimodal file with
// its text and vision parts, or a text-only file whose language-model settings
// stand at the top level. The file is read whole into a value first and then
// tried as each layout.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace velto_nimbrel_core::vision_models::gemma3 {

// The language model's settings.
struct Gemma3TextConfig {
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
    std::optional<double> attn_logit_softcapping;
    std::optional<double> final_logit_softcapping;
    std::uint64_t query_pre_attn_scalar = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    double rope_local_base_freq = 0;
    std::uint64_t sliding_window_pattern = 0;
    std::optional<Gemma3RopeScalingConfig> rope_scaling;
};
const json::Record<Gemma3TextConfig>& json_description(const Gemma3TextConfig*);

// The SigLIP vision tower's settings; every field has a default. MiniCPM-o uses
// the same record.
struct SiglipVisionConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_channels = 0;
    std::uint64_t image_size = 0;
    std::uint64_t patch_size = 0;
    layers::Activation hidden_act;
    double layer_norm_eps = 0;
};
const json::Record<SiglipVisionConfig>& json_description(const SiglipVisionConfig*);

// A multimodal checkpoint: the language model under "text_config" (object form
// only).
struct Gemma3WithVision {
    Gemma3TextConfig text_config{};
    SiglipVisionConfig vision_config{};
    std::uint64_t image_token_index = 0;
    std::uint64_t mm_tokens_per_image = 0;
};
const json::Record<Gemma3WithVision>& json_description(const Gemma3WithVision*);

// Tried as WithVision, then as a text-only record.
using Gemma3Config = std::variant<Gemma3WithVision, Gemma3TextConfig>;
json::Kind<Gemma3Config> gemma3_config_kind();

}  // namespace velto_nimbrel_core::vision_models::gemma3
