#pragma once
// Configuration of a Llama 4 checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::llama4 {

// The language model.
struct TextConfig {
    layers::Activation hidden_act;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    float rope_theta = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<models::llama::Llama3RopeConfig> rope_scaling;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::optional<float> floor_scale;
    std::optional<float> attn_scale;
    std::optional<float> attn_temperature_tuning;
    bool use_qk_norm = false;
    std::optional<std::vector<std::uint64_t>> moe_layers;
    std::uint64_t interleave_moe_layer_step = 0;
    std::uint64_t intermediate_size_mlp = 0;
    std::uint64_t num_local_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::uint64_t attention_chunk_size = 0;
};
const json::Record<TextConfig>& json_description(const TextConfig*);

// The vision encoder; every key is required.
struct VisionConfig {
    std::uint64_t hidden_size = 0;
    layers::Activation hidden_act;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_channels = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t vision_output_dim = 0;
    std::uint64_t image_size = 0;
    std::uint64_t patch_size = 0;
    double norm_eps = 0;
    float pixel_shuffle_ratio = 0;
    std::uint64_t projector_input_dim = 0;
    std::uint64_t projector_output_dim = 0;
    std::int64_t vision_feature_layer = 0;
    float rope_theta = 0;
};
const json::Record<VisionConfig>& json_description(const VisionConfig*);

struct Llama4Config {
    TextConfig text_config{};
    VisionConfig vision_config{};
    std::uint64_t image_token_index = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Llama4Config>& json_description(const Llama4Config*);

}  // namespace velto_nimbrel_core::vision_models::llama4
