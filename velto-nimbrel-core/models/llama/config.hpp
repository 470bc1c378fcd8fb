#pragma once
// Configuration of a Llama text decoder: the config.json of a Llama checkpoint,
// and the text configuration of Idefics 3.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/llama3_rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::llama {

// The "rope_scaling" record of Llama, the LLaVA text model and Llama 4.
struct Llama3RopeConfigNames {
    static constexpr const char* record = "Llama3RopeConfig";
    static constexpr const char* rope_type = "Llama3RopeType";
};
using Llama3RopeConfig = layers::Llama3RopeScaling<Llama3RopeConfigNames>;
using Llama3RopeType = Llama3RopeConfig::RopeType;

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
    std::optional<Llama3RopeConfig> rope_scaling;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::llama
