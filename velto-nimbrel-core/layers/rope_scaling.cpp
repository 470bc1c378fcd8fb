#include "velto-nimbrel-core/layers/rope_scaling.hpp"

namespace velto_nimbrel_core::layers {

const json::Enum<RopeScalingKind>& json_description(const RopeScalingKind*) {
    static const json::Enum<RopeScalingKind> e("RopeScalingKind", {
        {RopeScalingKind::Su, {"longrope", "su"}},
        {RopeScalingKind::Yarn, {"yarn"}},
        {RopeScalingKind::Dynamic, {"dynamic"}},
        {RopeScalingKind::Linear, {"linear"}},
    });
    return e;
}

}  // namespace velto_nimbrel_core::layers
