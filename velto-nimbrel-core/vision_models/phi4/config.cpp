#include "velto-nimbrel-core/vision_models/phi4/config.hpp"

namespace velto_nimbrel_core::vision_models::phi4 {

const json::Enum<Phi4MMRopeType>& json_description(const Phi4MMRopeType*) {
    static const json::Enum<Phi4MMRopeType> e("Phi4MMRopeType", {
        {Phi4MMRopeType::LongRope, {"longrope"}},
        {Phi4MMRopeType::Default, {"default"}},
    });
    return e;
}

}  // namespace velto_nimbrel_core::vision_models::phi4
