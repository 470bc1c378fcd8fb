#pragma once
// The "rope_scaling" value of the Phi family (Phi-3, Phi-3.5-MoE, Phi-3
// vision): rescale factors with or without the two scale values.

#include "velto-nimbrel-core/layers/rope_scaling.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::models::phi3 {

using layers::RopeScalingKind;

struct ScaledRopeScaling {
    std::vector<double> short_factor;
    std::vector<double> long_factor;
    RopeScalingKind scaling_type = RopeScalingKind::Su;
    double long_mscale = 0;
    double short_mscale = 0;
};
const json::Record<ScaledRopeScaling>& json_description(const ScaledRopeScaling*);

struct ClassicRopeScaling {
    std::vector<double> short_factor;
    std::vector<double> long_factor;
    RopeScalingKind scaling_type = RopeScalingKind::Su;
};
const json::Record<ClassicRopeScaling>& json_description(const ClassicRopeScaling*);

// Tried as Scaled first: an object that carries the two scale values keeps
// them, one without them is Classic.
using PhiRopeScalingConfig = std::variant<ScaledRopeScaling, ClassicRopeScaling>;
json::Kind<PhiRopeScalingConfig> phi_rope_scaling_kind();

}  // namespace velto_nimbrel_core::models::phi3
