#pragma once
// Configuration of an Idefics 2 checkpoint (config.json): language model,
// vision transformer and perceiver resampler.

#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto_nimbrel_core::vision_models::idefics2 {

// The language model.
struct TextConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    layers::Activation hidden_act;
    std::uint64_t max_position_embeddings = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::optional<std::uint64_t> sliding_window;  // absent: 4096; null: no window
    std::string model_type;
};
const json::Record<TextConfig>& json_description(const TextConfig*);

// The vision transformer; every field has a default.
struct VisionConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_channels = 0;
    std::uint64_t image_size = 0;
    std::uint64_t patch_size = 0;
    layers::Activation hidden_act;
    double layer_norm_eps = 0;
    float attn_dropout = 0;
    float initializer_range = 0;
};
const json::Record<VisionConfig>& json_description(const VisionConfig*);

// The perceiver resampler of the connector.
struct PerceiverConfig {
    layers::Activation hidden_act;
    std::uint64_t resampler_n_latents = 0;
    std::uint64_t resampler_depth = 0;
    std::uint64_t resampler_n_heads = 0;
    std::uint64_t resampler_head_dim = 0;
    std::uint64_t num_key_value_heads = 0;
    float attention_dropout = 0;
};
const json::Record<PerceiverConfig>& json_description(const PerceiverConfig*);

struct Config {
    PerceiverConfig perceiver_config{};
    VisionConfig vision_config{};
    TextConfig text_config{};
    std::uint64_t image_token_id = 0;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::vision_models::idefics2
