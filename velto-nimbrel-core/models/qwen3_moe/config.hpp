#pragma once
// Configuration of a Qwen3 mixture-of-experts text checkpoint (config.json):
// the Qwen3 fields and the expert settings.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::qwen3_moe {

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
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_experts = 0;
    std::vector<std::uint64_t> mlp_only_layers;
    std::uint64_t decoder_sparse_step = 0;
    bool norm_topk_prob = false;
    std::uint64_t num_experts_per_tok = 0;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::qwen3_moe
