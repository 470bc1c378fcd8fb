#pragma once
// The "rope_scaling" record of the Gemma 3 family (Gemma 3, Gemma 3n,
// EmbeddingGemma): a linear scaling factor.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::vision_models::gemma3 {

enum class Gemma3RopeType : std::uint8_t { Linear };
const json::Enum<Gemma3RopeType>& json_description(const Gemma3RopeType*);

struct Gemma3RopeScalingConfig {
    double factor = 0;
    Gemma3RopeType rope_type = Gemma3RopeType::Linear;
};
const json::Record<Gemma3RopeScalingConfig>& json_description(const Gemma3RopeScalingConfig*);

}  // namespace velto_nimbrel_core::vision_models::gemma3
