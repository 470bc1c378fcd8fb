#include "velto-nimbrel-core/vision_models/llava/config.hpp"

namespace velto_nimbrel_core::vision_models::llava {

const json::Record<LLaVATextConfig>& json_description(const LLaVATextConfig*) {
    using C = LLaVATextConfig;
    static const json::Record<C> r("LLaVATextConfig", {
        json::field("hidden_size", &C::hidden_size).or_default(4096),
        json::field("intermediate_size", &C::intermediate_size).or_default(11008),
        json::field("max_length", &C::max_length).or_default(4096),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("model_type", &C::model_type),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(32),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(32),
        json::field("num_key_value_heads", &C::num_key_value_heads).or_default(32),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta).or_default(10000.0f),
        json::field("vocab_size", &C::vocab_size).or_default(32064),
        json::field("sliding_window", &C::sliding_window),
        json::field("rope_scaling", &C::rope_scaling),
    });
    return r;
}

const json::Record<LLaVAVisionConfig>& json_description(const LLaVAVisionConfig*) {
    using C = LLaVAVisionConfig;
    static const json::Record<C> r("LLaVAVisionConfig", {
        json::field("hidden_size", &C::hidden_size),
        json::field("image_size", &C::image_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("patch_size", &C::patch_size),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("image_grid_pinpoints", &C::image_grid_pinpoints),
        json::field("projector_hidden_act", &C::projector_hidden_act),
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("vision_feature_layer", &C::vision_feature_layer),
        json::field("vision_feature_select_strategy", &C::vision_feature_select_strategy),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::llava
