#pragma once
// Configuration of a first-generation Gemma text checkpoint (config.json). The
// activation comes under one of two keys; the model takes exactly one of them.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::gemma {

struct Config {
    bool attention_bias = false;
    std::uint64_t head_dim = 0;
    std::optional<layers::Activation> hidden_act;
    std::optional<layers::Activation> hidden_activation;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

// The activation of `hidden_act` or `hidden_activation`, whichever is set.
layers::Activation hidden_act(const Config& config);

}  // namespace velto_nimbrel_core::models::gemma
