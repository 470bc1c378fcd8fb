#pragma once
// Configuration of a Mistral text checkpoint (config.json); also the text
// configuration of Mistral 3.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::mistral {

enum class MistralRopeType : std::uint8_t { Default, Yarn };
const json::Enum<MistralRopeType>& json_description(const MistralRopeType*);

// The "rope_parameters" object: when present, the model takes its base from
// here instead of the top-level rope_theta.
struct MistralRopeParameters {
    double rope_theta = 0;
    MistralRopeType rope_type{};
    std::optional<float> factor;
    std::optional<float> beta_fast;
    std::optional<float> beta_slow;
    std::optional<float> mscale;
    std::optional<float> mscale_all_dim;
    std::optional<std::uint64_t> original_max_position_embeddings;
};
const json::Record<MistralRopeParameters>& json_description(const MistralRopeParameters*);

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
    std::optional<MistralRopeParameters> rope_parameters;
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> head_dim;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::mistral
