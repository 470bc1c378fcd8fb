#pragma once
// Configuration of a GPT-OSS text checkpoint (config.json): a mixture of
// experts with sliding-window and full-attention layers.

#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::models::gpt_oss {

// The attention of one layer, an element of "layer_types".
enum class AttentionLayerKind : std::uint8_t { SlidingAttention, FullAttention };
const json::Enum<AttentionLayerKind>& json_description(const AttentionLayerKind*);

// The YaRN "rope_scaling" record.
struct RopeScaling {
    std::string rope_type;
    double factor = 0;
    std::uint64_t original_max_position_embeddings = 0;
    double beta_fast = 0;
    double beta_slow = 0;
    bool truncate = false;
};
const json::Record<RopeScaling>& json_description(const RopeScaling*);

struct Config {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t max_position_embeddings = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> head_dim;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
    std::uint64_t num_local_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::vector<AttentionLayerKind> layer_types;
    float alpha = 0;
    float swiglu_limit = 0;
    bool attention_bias = false;
    std::optional<RopeScaling> rope_scaling;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::gpt_oss
