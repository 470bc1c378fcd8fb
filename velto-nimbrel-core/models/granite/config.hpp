#pragma once
// Configuration names of Granite checkpoints.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::models::granite {

// The "rope_type" of a Granite rope configuration.
enum class GraniteRopeType : std::uint8_t { Default, Granite };
const json::Enum<GraniteRopeType>& json_description(const GraniteRopeType*);

}  // namespace velto_nimbrel_core::models::granite
