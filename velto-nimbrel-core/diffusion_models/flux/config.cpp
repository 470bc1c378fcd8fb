#include "velto-nimbrel-core/diffusion_models/flux/config.hpp"

namespace velto_nimbrel_core::diffusion_models::flux {

const json::Record<FluxConfig>& json_description(const FluxConfig*) {
    using C = FluxConfig;
    static const json::Record<C> r("FluxConfig", {
        json::field("in_channels", &C::in_channels),
        json::field("pooled_projection_dim", &C::pooled_projection_dim),
        json::field("joint_attention_dim", &C::joint_attention_dim),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_layers", &C::num_layers),
        json::field("num_single_layers", &C::num_single_layers),
        json::field("guidance_embeds", &C::guidance_embeds),
    });
    return r;
}

}  // namespace velto_nimbrel_core::diffusion_models::flux
