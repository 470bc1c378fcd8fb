#pragma once
// Configuration of a Mistral 3 checkpoint (config.json): a Mistral text model
// and the vision encoder.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/mistral/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::vision_models::mistral3 {

// "rope_parameters" of the vision encoder.
struct Mistral3VisionRopeParameters {
    double rope_theta = 0;
};
const json::Record<Mistral3VisionRopeParameters>& json_description(const Mistral3VisionRopeParameters*);

// The vision encoder.
struct Mistral3VisionConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t num_channels = 0;
    std::uint64_t image_size = 0;
    std::uint64_t patch_size = 0;
    double rope_theta = 0;
    std::optional<Mistral3VisionRopeParameters> rope_parameters;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::optional<std::uint64_t> head_dim;
    std::uint64_t num_attention_heads = 0;
    layers::LayerActivation hidden_act;
};
const json::Record<Mistral3VisionConfig>& json_description(const Mistral3VisionConfig*);

struct Mistral3Config {
    std::uint64_t image_token_index = 0;
    bool multimodal_projector_bias = false;
    layers::Activation projector_hidden_act;
    std::uint64_t spatial_merge_size = 0;
    std::int64_t vision_feature_layer = 0;
    models::mistral::Config text_config{};
    Mistral3VisionConfig vision_config{};
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Mistral3Config>& json_description(const Mistral3Config*);

}  // namespace velto_nimbrel_core::vision_models::mistral3
