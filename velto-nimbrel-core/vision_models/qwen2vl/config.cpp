#include "velto-nimbrel-core/vision_models/qwen2vl/config.hpp"

namespace velto_nimbrel_core::vision_models::qwen2vl {

const json::Record<VisionConfig>& json_description(const VisionConfig*) {
    using C = VisionConfig;
    static const json::Record<C> r("VisionConfig", {
        json::field("depth", &C::depth),
        json::field("embed_dim", &C::embed_dim),
        json::field("hidden_size", &C::hidden_size),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::QuickGelu}),
        json::field("mlp_ratio", &C::mlp_ratio),
        json::field("num_heads", &C::num_heads),
        json::field("in_channels", &C::in_channels).or_default(3),
        json::field("patch_size", &C::patch_size),
        json::field("spatial_merge_size", &C::spatial_merge_size),
        json::field("temporal_patch_size", &C::temporal_patch_size),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("hidden_act", &C::hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("tie_word_embeddings", &C::tie_word_embeddings),
        json::field("rope_theta", &C::rope_theta),
        json::field("use_sliding_window", &C::use_sliding_window),
        json::field("sliding_window", &C::sliding_window),
        json::field("vision_config", &C::vision_config),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("quantization_config", &C::quantization_config),
        json::field("image_token_id", &C::image_token_id),
        json::field("video_token_id", &C::video_token_id),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::qwen2vl
