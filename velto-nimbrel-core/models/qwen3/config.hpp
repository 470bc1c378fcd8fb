#pragma once
// Configuration of a Qwen3 text checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::qwen3 {

struct Config {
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
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> head_dim;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::uint64_t max_window_layers = 0;
    bool use_sliding_window = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::qwen3
