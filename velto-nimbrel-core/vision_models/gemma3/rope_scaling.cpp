#include "velto-nimbrel-core/vision_models/gemma3/rope_scaling.hpp"

namespace velto_nimbrel_core::vision_models::gemma3 {

const json::Enum<Gemma3RopeType>& json_description(const Gemma3RopeType*) {
    static const json::Enum<Gemma3RopeType> e("Gemma3RopeType", {{Gemma3RopeType::Linear, {"linear"}}});
    return e;
}

const json::Record<Gemma3RopeScalingConfig>& json_description(const Gemma3RopeScalingConfig*) {
    using G = Gemma3RopeScalingConfig;
    static const json::Record<G> r("Gemma3RopeScalingConfig", {
        json::field("factor", &G::factor),
        json::field("rope_type", &G::rope_type),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3
