#pragma once
// Configuration parts of DeepSeek-V2 checkpoints: the expert-routing method
// and the "rope_scaling" value shared with DeepSeek-V3.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace velto_nimbrel_core::models::deepseek2 {

// The expert-routing method ("topk_method") of DeepSeek-V2.
enum class DeepSeekV2TopkMethod : std::uint8_t { Greedy, GroupLimitedGreedy };
const json::Enum<DeepSeekV2TopkMethod>& json_description(const DeepSeekV2TopkMethod*);

// How the router's gate turns logits into expert scores; DeepSeek-V2 knows one way.
enum class DeepSeekV2ScoringFunc : std::uint8_t { Softmax };
const json::Enum<DeepSeekV2ScoringFunc>& json_description(const DeepSeekV2ScoringFunc*);

struct YarnRopeScaling {
    std::uint64_t original_max_position_embeddings = 0;
    float beta_fast = 0;
    float beta_slow = 0;
    float mscale = 0;
    float mscale_all_dim = 0;
    float factor = 0;
    layers::RopeScalingKind scaling_type = layers::RopeScalingKind::Yarn;
};
const json::Record<YarnRopeScaling>& json_description(const YarnRopeScaling*);

struct LinearOrDynamicRopeScaling {
    layers::RopeScalingKind scaling_type = layers::RopeScalingKind::Linear;
    double factor = 0;
};
const json::Record<LinearOrDynamicRopeScaling>& json_description(const LinearOrDynamicRopeScaling*);

// Tried as Yarn, then as LinearOrDynamic. An object whose kind is yarn and
// that holds a Yarn key of the wrong kind fails with that key's error
// instead of falling through to the plain factor.
using DeepSeekV2RopeScaling = std::variant<YarnRopeScaling, LinearOrDynamicRopeScaling>;
json::Kind<DeepSeekV2RopeScaling> deepseek_rope_scaling_kind();

struct DeepSeekV2Config {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::optional<std::uint64_t> n_shared_experts;
    std::optional<std::uint64_t> n_routed_experts;
    double routed_scaling_factor = 1.0;
    DeepSeekV2TopkMethod topk_method = DeepSeekV2TopkMethod::Greedy;
    std::optional<std::uint64_t> num_experts_per_tok;
    std::uint64_t moe_layer_freq = 1;
    std::uint64_t first_k_dense_replace = 0;
    bool norm_topk_prob = false;
    DeepSeekV2ScoringFunc scoring_func = DeepSeekV2ScoringFunc::Softmax;
    layers::Activation hidden_act{layers::Activation::Kind::Silu};
    std::uint64_t max_position_embeddings = 0;
    double rms_norm_eps = 0;
    bool tie_word_embeddings = false;
    float rope_theta = 0;
    std::optional<DeepSeekV2RopeScaling> rope_scaling;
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
const json::Record<DeepSeekV2Config>& json_description(const DeepSeekV2Config*);

}  // namespace velto_nimbrel_core::models::deepseek2
