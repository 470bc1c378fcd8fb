#pragma once
// Configuration of a Qwen3-VL-MoE checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::qwen3_vl_moe {

// The mixture-of-experts language model.
struct TextConfig {
    std::uint64_t head_dim = 0;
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
    qwen3_vl::MRopeScaling rope_scaling{};
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
    std::vector<std::uint64_t> mlp_only_layers;
    std::uint64_t decoder_sparse_step = 0;
    bool norm_topk_prob = false;
    bool use_sliding_window = false;
    std::uint64_t max_window_layers = 0;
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

}  // namespace velto_nimbrel_core::vision_models::qwen3_vl_moe
