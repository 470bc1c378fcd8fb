#include "velto-nimbrel-core/vision_models/phi3/config.hpp"

namespace velto_nimbrel_core::vision_models::phi3 {

const json::Record<ImageProcessorConfig>& json_description(const ImageProcessorConfig*) {
    using C = ImageProcessorConfig;
    static const json::Record<C> r("ImageProcessorConfig", {
        json::field("image_dim_out", &C::image_dim_out),
        json::field("name", &C::name),
        json::field("num_img_tokens", &C::num_img_tokens),
        json::field("layer_idx", &C::layer_idx),
        json::field("type_feature", &C::type_feature),
    });
    return r;
}

const json::Record<EmbedLayerConfig>& json_description(const EmbedLayerConfig*) {
    using C = EmbedLayerConfig;
    static const json::Record<C> r("EmbedLayerConfig", {
        json::field("hd_transform_order", &C::hd_transform_order),
        json::field("projection_cls", &C::projection_cls),
        json::field("use_hd_transform", &C::use_hd_transform),
        json::field("with_learnable_separator", &C::with_learnable_separator),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_act", &C::hidden_act),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta),
        json::field("bos_token_id", &C::bos_token_id),
        json::field("eos_token_id", &C::eos_token_id),
        json::field("rope_scaling", &C::rope_scaling, json::optional(models::phi3::phi_rope_scaling_kind())),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("sliding_window", &C::sliding_window),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
        json::field("embd_layer", &C::embd_layer),
        json::field("img_processor", &C::img_processor),
        json::field("quantization_config", &C::quantization_config).alias("quantization"),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::phi3
