#pragma once
// Configuration of a Llama 3.2 vision checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::mllama {

enum class MLlamaRopeType : std::uint8_t { Default, Linear, Dynamic, Yarn, Longrope, Llama3 };
const json::Enum<MLlamaRopeType>& json_description(const MLlamaRopeType*);

// The text decoder's "rope_scaling".
struct MLlamaRopeScaling {
    MLlamaRopeType rope_type{};
    std::optional<float> factor;
    std::uint64_t original_max_position_embeddings = 0;
    std::optional<float> attention_factor;
    std::optional<float> beta_fast;
    std::optional<float> beta_slow;
    std::optional<std::vector<double>> short_factor;
    std::optional<std::vector<double>> long_factor;
    std::optional<float> low_freq_factor;
    std::optional<float> high_freq_factor;
};
const json::Record<MLlamaRopeScaling>& json_description(const MLlamaRopeScaling*);

// The language model with its cross-attention layers.
struct MLlamaTextConfig {
    std::optional<MLlamaRopeScaling> rope_scaling;
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    layers::LayerActivation hidden_act;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t intermediate_size = 0;
    float rope_theta = 0;
    double rms_norm_eps = 0;
    std::uint64_t max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    std::vector<std::uint64_t> cross_attention_layers;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<MLlamaTextConfig>& json_description(const MLlamaTextConfig*);

enum class MLlamaVisionActivation : std::uint8_t { QuickGelu, Gelu, NewGelu, Relu, Silu };
const json::Enum<MLlamaVisionActivation>& json_description(const MLlamaVisionActivation*);

// The tiled vision encoder.
struct MLlamaVisionConfig {
    std::uint64_t hidden_size = 0;
    MLlamaVisionActivation hidden_act{};
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_global_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_channels = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t vision_output_dim = 0;
    std::uint64_t image_size = 0;
    std::uint64_t patch_size = 0;
    double norm_eps = 0;
    std::uint64_t max_num_tiles = 0;
    std::vector<std::uint64_t> intermediate_layers_indices;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> supported_aspect_ratios;
};
const json::Record<MLlamaVisionConfig>& json_description(const MLlamaVisionConfig*);

struct MLlamaConfig {
    MLlamaVisionConfig vision_config{};
    MLlamaTextConfig text_config{};
};
const json::Record<MLlamaConfig>& json_description(const MLlamaConfig*);

}  // namespace velto_nimbrel_core::vision_models::mllama
