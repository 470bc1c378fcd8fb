#include "velto-nimbrel-core/vision_models/mistral3/config.hpp"

namespace velto_nimbrel_core::vision_models::mistral3 {

const json::Record<Mistral3VisionRopeParameters>& json_description(const Mistral3VisionRopeParameters*) {
    using C = Mistral3VisionRopeParameters;
    static const json::Record<C> r("Mistral3VisionRopeParameters", {
        json::field("rope_theta", &C::rope_theta),
    });
    return r;
}

const json::Record<Mistral3VisionConfig>& json_description(const Mistral3VisionConfig*) {
    using C = Mistral3VisionConfig;
    static const json::Record<C> r("Mistral3VisionConfig", {
        json::field("hidden_size", &C::hidden_size).or_default(1024),
        json::field("num_channels", &C::num_channels).or_default(3),
        json::field("image_size", &C::image_size),
        json::field("patch_size", &C::patch_size),
        json::field("rope_theta", &C::rope_theta).or_default(10000.0),
        json::field("rope_parameters", &C::rope_parameters).or_default(),
        json::field("intermediate_size", &C::intermediate_size).or_default(4096),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(24),
        json::field("head_dim", &C::head_dim),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(16),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::LayerActivation{layers::LayerActivation::Kind::Silu}),
    });
    return r;
}

const json::Record<Mistral3Config>& json_description(const Mistral3Config*) {
    using C = Mistral3Config;
    static const json::Record<C> r("Mistral3Config", {
        json::field("image_token_index", &C::image_token_index),
        json::field("multimodal_projector_bias", &C::multimodal_projector_bias),
        json::field("projector_hidden_act", &C::projector_hidden_act),
        json::field("spatial_merge_size", &C::spatial_merge_size),
        json::field("vision_feature_layer", &C::vision_feature_layer),
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("quantization_config", &C::quantization_config).or_default(),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::mistral3
