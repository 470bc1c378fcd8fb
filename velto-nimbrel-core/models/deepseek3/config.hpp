#pragma once
// Configuration of DeepSeek-V3 checkpoints (config.json): the DeepSeek-V2
// record without norm_topk_prob, with more routing names and the
// "quantization" alias.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::models::deepseek3 {

// The expert-routing method ("topk_method") of DeepSeek V3.
enum class DeepSeekV3TopkMethod : std::uint8_t { NoAuxTc, Greedy, GroupLimitedGreedy };
const json::Enum<DeepSeekV3TopkMethod>& json_description(const DeepSeekV3TopkMethod*);

// How the router's gate turns logits into expert scores ("scoring_func").
enum class ScoringFunc : std::uint8_t { Softmax, Sigmoid };
const json::Enum<ScoringFunc>& json_description(const ScoringFunc*);

struct DeepSeekV3Config {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::optional<std::uint64_t> n_shared_experts;
    std::optional<std::uint64_t> n_routed_experts;
    double routed_scaling_factor = 1.0;
    DeepSeekV3TopkMethod topk_method = DeepSeekV3TopkMethod::Greedy;
    std::optional<std::uint64_t> num_experts_per_tok;
    std::uint64_t moe_layer_freq = 1;
    std::uint64_t first_k_dense_replace = 0;
    ScoringFunc scoring_func = ScoringFunc::Softmax;
    layers::Activation hidden_act{layers::Activation::Kind::Silu};
    std::uint64_t max_position_embeddings = 0;
    double rms_norm_eps = 0;
    bool tie_word_embeddings = false;
    float rope_theta = 0;
    std::optional<deepseek2::DeepSeekV2RopeScaling> rope_scaling;
    bool attention_bias = false;
    std::optional<std::uint64_t> q_lora_rank;
    std::uint64_t qk_rope_head_dim = 0;
    std::uint64_t kv_lora_rank = 0;
    std::uint64_t v_head_dim = 0;
    std::uint64_t qk_nope_head_dim = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    std::uint64_t n_group = 0;
    std::uint64_t topk_group = 0;
};
const json::Record<DeepSeekV3Config>& json_description(const DeepSeekV3Config*);

}  // namespace velto_nimbrel_core::models::deepseek3
