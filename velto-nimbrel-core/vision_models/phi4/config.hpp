#pragma once
// Configuration of a Phi-4 multimodal checkpoint (config.json): the text
// decoder, the image and audio embeddings with the conformer audio encoder,
// and the two static LoRA adapters.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::phi4 {

// The "type" of the Phi-4 multimodal rope scaling.
enum class Phi4MMRopeType : std::uint8_t { LongRope, Default };
const json::Enum<Phi4MMRopeType>& json_description(const Phi4MMRopeType*);

struct Phi4MMRopeScalingConfig {
    std::optional<std::vector<double>> short_factor;
    std::optional<std::vector<double>> long_factor;
    Phi4MMRopeType type = Phi4MMRopeType::LongRope;
};
const json::Record<Phi4MMRopeScalingConfig>& json_description(const Phi4MMRopeScalingConfig*);

struct Phi4MMImageEmbedConfig {
    std::optional<std::uint64_t> n_embd;
    std::optional<std::uint64_t> crop_size;
    std::string embedding_cls;
    bool enable_gradient_checkpointing = false;
    std::optional<std::string> hd_transform_order;
    std::optional<std::string> image_token_compression_cls;
    std::optional<std::string> projection_cls;
    std::optional<bool> use_hd_transform;
    std::optional<bool> with_learnable_separator;
};
const json::Record<Phi4MMImageEmbedConfig>& json_description(const Phi4MMImageEmbedConfig*);

struct Phi4MMAudioEmbedConfig {
    std::optional<std::uint64_t> n_embd;
    std::uint64_t compression_rate = 0;
    std::uint64_t downsample_rate = 0;
    std::string embedding_cls;
    std::string projection_cls;
};
const json::Record<Phi4MMAudioEmbedConfig>& json_description(const Phi4MMAudioEmbedConfig*);

struct Phi4MMEmbdLayerConfig {
    std::optional<Phi4MMImageEmbedConfig> image_embd_layer;
    std::optional<Phi4MMAudioEmbedConfig> audio_embd_layer;
};
const json::Record<Phi4MMEmbdLayerConfig>& json_description(const Phi4MMEmbdLayerConfig*);

// Which layer of the image tower feeds the embedding, counted back from the
// last one, and which of its features.
struct Phi4MMImgProcessorConfig {
    std::optional<std::int64_t> layer_idx;
    std::optional<std::string> type_feature;
};
const json::Record<Phi4MMImgProcessorConfig>& json_description(const Phi4MMImgProcessorConfig*);

// An adapter merged into the layers whose names match `layer`.
struct StaticLoraConfig {
    std::string layer;
    double lora_alpha = 0;
    std::uint64_t r = 0;
};
const json::Record<StaticLoraConfig>& json_description(const StaticLoraConfig*);

struct EncoderEmbeddingConfig {
    std::uint64_t input_size = 0;
};
const json::Record<EncoderEmbeddingConfig>& json_description(const EncoderEmbeddingConfig*);

// The convolutional subsampling in front of the conformer. The three sizes
// default to all bits set, meaning "not given": the encoder then takes its
// own time_reduction, input_size and attention_dim.
struct NemoConvConfig {
    static constexpr std::uint64_t kNotGiven = ~std::uint64_t{0};

    std::string subsampling = "dw_striding";
    std::uint64_t subsampling_factor = kNotGiven;
    std::uint64_t feat_in = kNotGiven;
    std::uint64_t feat_out = kNotGiven;
    std::uint64_t conv_channels = 256;
    std::uint64_t subsampling_conv_chunking_factor = 1;
    layers::Activation activation{layers::Activation::Kind::Relu};
    bool is_causal = false;
};
const json::Record<NemoConvConfig>& json_description(const NemoConvConfig*);

struct RelativeAttentionBiasArgs {
    std::optional<std::uint64_t> t5_bias_max_distance;
    std::optional<bool> t5_bias_symmetric;
    std::string tp;  // "type"
};
const json::Record<RelativeAttentionBiasArgs>& json_description(const RelativeAttentionBiasArgs*);

// The conformer audio encoder.
struct ConformerEncoderConfig {
    std::uint64_t input_size = 0;
    std::int32_t chunk_size = 0;
    std::uint64_t left_chunk = 0;
    std::optional<std::uint64_t> num_lang;
    std::uint64_t attention_dim = 256;
    std::uint64_t attention_heads = 4;
    std::uint64_t linear_units = 2048;
    std::uint64_t num_blocks = 6;
    std::string input_layer = "nemo_conv";
    bool causal = true;
    bool batch_norm = false;
    std::uint64_t ext_pw_out_channel = 0;
    std::uint64_t ext_pw_kernel_size = 1;
    std::uint64_t depthwise_seperable_out_channel = 256;
    std::uint64_t depthwise_multiplier = 1;
    std::uint64_t chunk_se = 0;
    std::uint64_t kernel_size = 3;
    layers::Activation activation{layers::Activation::Kind::Relu};
    layers::Activation conv_activation{layers::Activation::Kind::Relu};
    layers::Activation conv_glu_type{layers::Activation::Kind::Sigmoid};
    bool bias_in_glu = true;
    bool linear_glu_in_convm = false;
    std::string attention_glu_type = "swish";
    bool export_ = false;  // "export"
    std::int32_t extra_layer_output_idx = -1;
    std::optional<RelativeAttentionBiasArgs> relative_attention_bias_args;
    std::uint64_t time_reduction = 4;
    NemoConvConfig nemo_conv_settings;
    bool replication_pad_for_subsample_embedding = false;
    std::uint64_t attention_group_size = 1;
    std::optional<EncoderEmbeddingConfig> encoder_embedding_config;
};
const json::Record<ConformerEncoderConfig>& json_description(const ConformerEncoderConfig*);

struct Phi4MMAudioConfig {
    ConformerEncoderConfig config;
    std::string name;
};
const json::Record<Phi4MMAudioConfig>& json_description(const Phi4MMAudioConfig*);

struct Phi4MMConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::optional<std::uint64_t> num_key_value_heads;
    double resid_pdrop = 0;
    double embd_pdrop = 0;
    double attention_dropout = 0;
    layers::Activation hidden_act;
    std::uint64_t max_position_embeddings = 0;
    std::uint64_t original_max_position_embeddings = 0;
    double initializer_range = 0;
    double rms_norm_eps = 0;
    bool use_cache = false;
    bool tie_word_embeddings = false;
    double rope_theta = 0;
    std::optional<Phi4MMRopeScalingConfig> rope_scaling;
    double partial_rotary_factor = 0;
    std::uint64_t bos_token_id = 0;
    std::uint64_t eos_token_id = 0;
    std::uint64_t pad_token_id = 0;
    std::optional<double> image_input_id;
    std::optional<std::uint64_t> sliding_window;
    Phi4MMEmbdLayerConfig embd_layer;
    std::optional<Phi4MMImgProcessorConfig> img_processor;
    std::optional<Phi4MMAudioConfig> audio_processor;
    StaticLoraConfig vision_lora;
    StaticLoraConfig speech_lora;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;

    // hidden_size / num_attention_heads; a record without heads fails.
    std::uint64_t head_dim() const;
    // num_key_value_heads, else num_attention_heads.
    std::uint64_t num_kv_heads() const;
};
const json::Record<Phi4MMConfig>& json_description(const Phi4MMConfig*);

}  // namespace velto_nimbrel_core::vision_models::phi4
