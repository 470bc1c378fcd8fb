#pragma once
// Configuration of a GLM-4-MoE-Lite checkpoint (config.json): latent query
// and key/value projections and mixture-of-experts blocks.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::glm4_moe_lite {

struct Glm4MoeLiteConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t q_lora_rank = 0;
    std::uint64_t kv_lora_rank = 0;
    std::uint64_t qk_nope_head_dim = 0;
    std::uint64_t qk_rope_head_dim = 0;
    std::uint64_t v_head_dim = 0;
    std::uint64_t n_routed_experts = 0;
    std::uint64_t n_shared_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::uint64_t first_k_dense_replace = 0;
    double routed_scaling_factor = 1.0;
    std::uint64_t n_group = 1;
    std::uint64_t topk_group = 1;
    std::uint64_t moe_layer_freq = 1;
    double rms_norm_eps = 0;
    float rope_theta = 0;
    std::uint64_t max_position_embeddings = 0;
    layers::Activation hidden_act{layers::Activation::Kind::Silu};
    bool tie_word_embeddings = false;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Glm4MoeLiteConfig>& json_description(const Glm4MoeLiteConfig*);

}  // namespace velto_nimbrel_core::models::glm4_moe_lite
