#pragma once
// Configuration of a Phi-3 vision checkpoint (config.json): the Phi-3 text
// decoder and the image side.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/phi3/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto_nimbrel_core::vision_models::phi3 {

// "img_processor": the image tower and the features taken from it.
struct ImageProcessorConfig {
    std::uint64_t image_dim_out = 0;
    std::string name;
    std::uint64_t num_img_tokens = 0;
    std::optional<std::int64_t> layer_idx;
    std::optional<std::string> type_feature;
};
const json::Record<ImageProcessorConfig>& json_description(const ImageProcessorConfig*);

// "embd_layer": how image features join the text tokens.
struct EmbedLayerConfig {
    std::optional<std::string> hd_transform_order;
    std::optional<std::string> projection_cls;
    std::optional<bool> use_hd_transform;
    std::optional<bool> with_learnable_separator;
};
const json::Record<EmbedLayerConfig>& json_description(const EmbedLayerConfig*);

struct Config {
    std::uint64_t vocab_size = 0;
    layers::Activation hidden_act;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::optional<std::uint32_t> bos_token_id;
    std::optional<std::uint32_t> eos_token_id;
    std::optional<models::phi3::PhiRopeScalingConfig> rope_scaling;
    std::uint64_t max_position_embeddings = 0;
    std::optional<std::uint64_t> sliding_window;
    std::uint64_t original_max_position_embeddings = 0;
    EmbedLayerConfig embd_layer{};
    ImageProcessorConfig img_processor{};
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    bool tie_word_embeddings = false;
};
const json::Record<Config>& json_description(const Config*);

}  // namespace velto_nimbrel_core::vision_models::phi3
