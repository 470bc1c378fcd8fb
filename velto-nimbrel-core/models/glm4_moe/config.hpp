#pragma once
// Configuration of a GLM-4 mixture-of-experts text checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::glm4_moe {

struct Glm4MoeConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    float partial_rotary_factor = 0;
    bool use_qk_norm = false;
    bool attention_bias = false;
    std::uint64_t n_routed_experts = 0;
    std::uint64_t n_shared_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::uint64_t first_k_dense_replace = 0;
    double routed_scaling_factor = 0;
    std::uint64_t n_group = 0;
    std::uint64_t topk_group = 0;
    bool norm_topk_prob = false;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::uint64_t max_position_embeddings = 0;
    layers::Activation hidden_act;
    bool tie_word_embeddings = false;
    std::optional<std::uint64_t> head_dim;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Glm4MoeConfig>& json_description(const Glm4MoeConfig*);

}  // namespace velto_nimbrel_core::models::glm4_moe
