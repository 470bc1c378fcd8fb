#include "velto-nimbrel-core/vision_models/idefics3/config.hpp"

namespace velto_nimbrel_core::vision_models::idefics3 {

const json::Record<Idefics3VisionConfig>& json_description(const Idefics3VisionConfig*) {
    using C = Idefics3VisionConfig;
    static const json::Record<C> r("Idefics3VisionConfig", {
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_channels", &C::num_channels),
        json::field("image_size", &C::image_size),
        json::field("patch_size", &C::patch_size),
        json::field("hidden_act", &C::hidden_act),
        json::field("layer_norm_eps", &C::layer_norm_eps),
    });
    return r;
}

const json::Record<Idefics3Config>& json_description(const Idefics3Config*) {
    using C = Idefics3Config;
    static const json::Record<C> r("Idefics3Config", {
        json::field("image_token_id", &C::image_token_id),
        json::field("vision_config", &C::vision_config),
        json::field("text_config", &C::text_config),
        json::field("scale_factor", &C::scale_factor),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::idefics3
