#pragma once
// Configuration of a Granite hybrid mixture-of-experts checkpoint
// (config.json): attention and Mamba layers, experts and a shared MLP, and
// the scaling multipliers.

#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::models::granite {

// The "rope_type" of a Granite rope configuration.
enum class GraniteRopeType : std::uint8_t { Default, Granite };
const json::Enum<GraniteRopeType>& json_description(const GraniteRopeType*);

// The kind of one layer of a Granite hybrid model (each element of "layer_types").
enum class GraniteLayerType : std::uint8_t { Attention, Mamba };
const json::Enum<GraniteLayerType>& json_description(const GraniteLayerType*);

struct GraniteRopeConfig {
    std::optional<float> factor;
    std::optional<float> low_freq_factor;
    std::optional<float> high_freq_factor;
    std::optional<std::uint64_t> original_max_position_embeddings;
    GraniteRopeType rope_type = GraniteRopeType::Default;
};
const json::Record<GraniteRopeConfig>& json_description(const GraniteRopeConfig*);

struct Config {
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::optional<std::uint64_t> shared_intermediate_size;
    std::uint64_t vocab_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::optional<std::uint64_t> num_key_value_heads;
    double rms_norm_eps = 0;
    float rope_theta = 10000.0f;
    std::uint64_t max_position_embeddings = 0;
    std::optional<GraniteRopeConfig> rope_scaling;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = true;
    std::vector<GraniteLayerType> layer_types;
    float attention_multiplier = 1.0f;
    float embedding_multiplier = 1.0f;
    float residual_multiplier = 1.0f;
    float logits_scaling = 1.0f;
    std::optional<std::uint64_t> mamba_n_heads;
    std::uint64_t mamba_n_groups = 1;
    std::uint64_t mamba_d_state = 256;
    std::optional<std::uint64_t> mamba_d_head;
    std::uint64_t mamba_d_conv = 4;
    std::uint64_t mamba_expand = 2;
    std::uint64_t mamba_chunk_size = 256;
    bool mamba_conv_bias = true;
    bool mamba_proj_bias = false;
    std::uint64_t num_local_experts = 0;
    std::uint64_t num_experts_per_tok = 2;
    std::string position_embedding_type = "rope";
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::granite
