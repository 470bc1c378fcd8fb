#pragma once
// Configuration of a Phi-3 or Phi-3.5 text checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/phi3/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::phi3 {

struct Config {
    std::uint64_t vocab_size = 0;
    layers::Activation hidden_act;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::optional<std::uint32_t> bos_token_id;
    std::optional<std::uint32_t> eos_token_id;
    std::optional<PhiRopeScalingConfig> rope_scaling;
    std::uint64_t max_position_embeddings = 0;
    std::optional<std::uint64_t> sliding_window;
    std::uint64_t original_max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::optional<double> partial_rotary_factor;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::phi3
