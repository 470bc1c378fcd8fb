#pragma once
// Configuration of an Idefics 3 checkpoint (config.json): a Llama language
// model and the vision encoder.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::vision_models::idefics3 {

// The vision encoder; every key is required.
struct Idefics3VisionConfig {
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
const json::Record<Idefics3VisionConfig>& json_description(const Idefics3VisionConfig*);

struct Idefics3Config {
    std::uint64_t image_token_id = 0;
    Idefics3VisionConfig vision_config{};
    models::llama::Config text_config{};
    std::uint64_t scale_factor = 0;
};
const json::Record<Idefics3Config>& json_description(const Idefics3Config*);

}  // namespace velto_nimbrel_core::vision_models::idefics3
