#pragma once
// Configuration of a Qwen2-VL checkpoint (config.json): the text decoder at the
// top level, the vision encoder and the multimodal rotary sections.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/mrope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::qwen2vl {

// The vision encoder.
struct VisionConfig {
    std::uint64_t depth = 0;
    std::uint64_t embed_dim = 0;
    std::uint64_t hidden_size = 0;
    layers::Activation hidden_act;
    double mlp_ratio = 0;
    std::uint64_t num_heads = 0;
    std::uint64_t in_channels = 0;
    std::uint64_t patch_size = 0;
    std::uint64_t spatial_merge_size = 0;
    std::uint64_t temporal_patch_size = 0;
};
const json::Record<VisionConfig>& json_description(const VisionConfig*);

using layers::MRopeScaling;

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
    bool tie_word_embeddings = false;
    double rope_theta = 0;
    bool use_sliding_window = false;
    std::optional<std::uint64_t> sliding_window;
    VisionConfig vision_config{};
    MRopeScaling rope_scaling{};
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    std::uint32_t image_token_id = 0;
    std::uint32_t video_token_id = 0;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::vision_models::qwen2vl
