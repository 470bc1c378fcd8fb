#pragma once
// The kind of a rotary-scaling record of the Phi and DeepSeek families
// (their "type" key); "longrope" and "su" name one kind.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::layers {

enum class RopeScalingKind : std::uint8_t { Su, Yarn, Dynamic, Linear };
const json::Enum<RopeScalingKind>& json_description(const RopeScalingKind*);

}  // namespace velto_nimbrel_core::layers
