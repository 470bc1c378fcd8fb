#pragma once
// Configuration of a SmolLM3 text checkpoint (config.json), with its rope
// scaling.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::smollm3 {

enum class SmolLm3RopeType : std::uint8_t { Llama3, Linear, Default };
const json::Enum<SmolLm3RopeType>& json_description(const SmolLm3RopeType*);

struct SmolLm3RopeConfig {
    float factor = 0;
    std::optional<float> low_freq_factor;
    std::optional<float> high_freq_factor;
    std::optional<std::uint64_t> original_max_position_embeddings;
    SmolLm3RopeType rope_type{};
};
const json::Record<SmolLm3RopeConfig>& json_description(const SmolLm3RopeConfig*);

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
