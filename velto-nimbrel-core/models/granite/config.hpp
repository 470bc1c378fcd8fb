#pragma once
// Configuration names of Granite checkpoints.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::models::granite {

// The "rope_type" of a Granite rope configuration.
enum class GraniteRopeType : std::uint8_t { Default, Granite };
const json::Enum<GraniteRopeType>& json_description(const GraniteRopeType*);

// The kind of one layer of a Granite hybrid model (each element of "layer_types").
enum class GraniteLayerType : std::uint8_t { Attention, Mamba };
const json::Enum<GraniteLayerType>& json_description(const GraniteLayerType*);

}  // namespace velto_nimbrel_core::models::granite
