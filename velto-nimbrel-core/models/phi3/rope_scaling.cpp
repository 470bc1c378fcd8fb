#include "velto-nimbrel-core/models/phi3/rope_scaling.hpp"

namespace velto_nimbrel_core::models::phi3 {

// The variants accept only objects (no array form).
const json::Record<ScaledRopeScaling>& json_description(const ScaledRopeScaling*) {
    using S = ScaledRopeScaling;
    static const json::Record<S> r("variant PhiRopeScalingConfig::Scaled",
                                   {
                                       json::field("short_factor", &S::short_factor),
                                       json::field("long_factor", &S::long_factor),
                                       json::field("type", &S::scaling_type),
                                       json::field("long_mscale", &S::long_mscale),
                                       json::field("short_mscale", &S::short_mscale),
                                   },
                                   {.object_only = true});
    return r;
}

const json::Record<ClassicRopeScaling>& json_description(const ClassicRopeScaling*) {
    using C = ClassicRopeScaling;
    static const json::Record<C> r("variant PhiRopeScalingConfig::Classic",
                                   {
                                       json::field("short_factor", &C::short_factor),
                                       json::field("long_factor", &C::long_factor),
                                       json::field("type", &C::scaling_type),
                                   },
                                   {.object_only = true});
    return r;
}

json::Kind<PhiRopeScalingConfig> phi_rope_scaling_kind() {
    static const json::Kind<PhiRopeScalingConfig> k =
        json::untagged<PhiRopeScalingConfig>("PhiRopeScalingConfig");
    return k;
}

}  // namespace velto_nimbrel_core::models::phi3
