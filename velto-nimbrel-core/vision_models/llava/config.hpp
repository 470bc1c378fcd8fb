#pragma once
// Configuration of a LLaVA 1.5 or LLaVA-NeXT checkpoint (config.json).

#include "velto-nimbrel-core/models/llama/config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::llava {

// The language model.
struct LLaVATextConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t max_length = 0;
    std::uint64_t max_position_embeddings = 0;
    std::string model_type;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    float rope_theta = 0;
    std::uint64_t vocab_size = 0;
    std::optional<std::uint64_t> sliding_window;
    std::optional<models::llama::Llama3RopeConfig> rope_scaling;
};
const json::Record<LLaVATextConfig>& json_description(const LLaVATextConfig*);

// The CLIP vision tower.
struct LLaVAVisionConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t image_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t patch_size = 0;
};
const json::Record<LLaVAVisionConfig>& json_description(const LLaVAVisionConfig*);

struct Config {
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> image_grid_pinpoints;
    std::string projector_hidden_act;
    LLaVATextConfig text_config{};
    LLaVAVisionConfig vision_config{};
    std::int64_t vision_feature_layer = 0;
    std::string vision_feature_select_strategy;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::vision_models::llava
