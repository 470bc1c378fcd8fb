#pragma once
// Configuration of a SmolLM3 text checkpoint (config.json), with its rope
// scaling.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/llama3_rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::smollm3 {

struct SmolLm3RopeConfigNames {
    static constexpr const char* record = "SmolLm3RopeConfig";
    static constexpr const char* rope_type = "SmolLm3RopeType";
};
using SmolLm3RopeConfig = layers::Llama3RopeScaling<SmolLm3RopeConfigNames>;
using SmolLm3RopeType = SmolLm3RopeConfig::RopeType;

struct Config {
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
    std::optional<SmolLm3RopeConfig> rope_scaling;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::optional<std::vector<std::uint64_t>> no_rope_layers;
    std::uint64_t no_rope_layer_interval = 0;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::smollm3
