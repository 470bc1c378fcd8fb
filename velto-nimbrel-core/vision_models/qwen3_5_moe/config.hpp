#pragma once
// Configuration of a Qwen3.5-MoE checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/mrope_scaling.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::qwen3_5_moe {

// The rotary settings under "rope_parameters".
using RopeParameters = layers::PartialMRopeParameters;

// The hybrid mixture-of-experts text decoder.
struct TextConfig {
    std::uint64_t head_dim = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    layers::Activation hidden_act;
    std::uint64_t max_position_embeddings = 0;
    double rms_norm_eps = 0;
    RopeParameters rope_parameters{};
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t shared_expert_intermediate_size = 0;
    std::uint64_t num_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    bool norm_topk_prob = false;
    std::uint64_t full_attention_interval = 0;
    std::uint64_t linear_conv_kernel_dim = 0;
    std::uint64_t linear_key_head_dim = 0;
    std::uint64_t linear_value_head_dim = 0;
    std::uint64_t linear_num_key_heads = 0;
    std::uint64_t linear_num_value_heads = 0;
    std::vector<std::uint64_t> mlp_only_layers;
    bool tie_word_embeddings = false;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<TextConfig>& json_description(const TextConfig*);

struct Config {
    TextConfig text_config{};
    qwen3_vl::VisionConfig vision_config{};
    std::uint32_t image_token_id = 0;
    std::uint32_t video_token_id = 0;
    std::uint32_t vision_start_token_id = 0;
    std::uint32_t vision_end_token_id = 0;
    bool tie_word_embeddings = false;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::vision_models::qwen3_5_moe
