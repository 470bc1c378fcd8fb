#include "velto-nimbrel-core/diffusion_models/clip/config.hpp"

namespace velto_nimbrel_core::diffusion_models::clip {

const json::Enum<ClipActivation>& json_description(const ClipActivation*) {
    static const json::Enum<ClipActivation> e("ClipActivation", {
        {ClipActivation::QuickGelu, {"quick_gelu"}},
    });
    return e;
}

const json::Record<ClipTextConfig>& json_description(const ClipTextConfig*) {
    using C = ClipTextConfig;
    static const json::Record<C> r("ClipTextConfig", {
        json::field("vocab_size", &C::vocab_size),
        json::field("projection_dim", &C::projection_dim),
        json::field("hidden_act", &C::hidden_act),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
    });
    return r;
}

const json::Record<ClipConfig>& json_description(const ClipConfig*) {
    using C = ClipConfig;
    static const json::Record<C> r("ClipConfig", {
        json::field("text_config", &C::text_config),
    });
    return r;
}

}  // namespace velto_nimbrel_core::diffusion_models::clip
