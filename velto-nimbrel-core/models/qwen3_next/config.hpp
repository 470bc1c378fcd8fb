#pragma once
// Configuration of a Qwen3-Next text checkpoint (config.json): a hybrid decoder
// of linear-attention and full-attention layers, each with routed experts and
// one shared expert.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::qwen3_next {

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
    std::uint64_t head_dim = 0;
    double partial_rotary_factor = 0;
    std::uint64_t linear_conv_kernel_dim = 0;
    std::uint64_t linear_key_head_dim = 0;
    std::uint64_t linear_value_head_dim = 0;
    std::uint64_t linear_num_key_heads = 0;
    std::uint64_t linear_num_value_heads = 0;
    std::uint64_t decoder_sparse_step = 0;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t shared_expert_intermediate_size = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::uint64_t num_experts = 0;
    bool norm_topk_prob = false;
    std::vector<std::uint64_t> mlp_only_layers;
    std::uint64_t full_attention_interval = 0;
    bool tie_word_embeddings = false;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::models::qwen3_next
