#pragma once
// Configuration of a StarCoder2 text checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::starcoder2 {

struct Config {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    layers::Activation hidden_act;
    std::uint64_t max_position_embeddings = 0;
    double norm_epsilon = 0;
    double rope_theta = 0;
    bool use_bias = false;
    std::optional<std::uint64_t> sliding_window;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::starcoder2
