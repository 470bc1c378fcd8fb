#pragma once
// Configuration names of Phi-4 multimodal checkpoints.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::vision_models::phi4 {

// The "type" of the Phi-4 multimodal rope scaling.
enum class Phi4MMRopeType : std::uint8_t { LongRope, Default };
const json::Enum<Phi4MMRopeType>& json_description(const Phi4MMRopeType*);

}  // namespace velto_nimbrel_core::vision_models::phi4
