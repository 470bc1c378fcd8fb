#pragma once
// Configuration parts of DeepSeek-V2 checkpoints: the expert-routing method
// and the "rope_scaling" value shared with DeepSeek-V3.

#include "velto-nimbrel-core/layers/rope_scaling.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <variant>

namespace velto_nimbrel_core::models::deepseek2 {

// The expert-routing method ("topk_method") of DeepSeek-V2.
enum class DeepSeekV2TopkMethod : std::uint8_t { Greedy, GroupLimitedGreedy };
const json::Enum<DeepSeekV2TopkMethod>& json_description(const DeepSeekV2TopkMethod*);

// How the router's gate turns logits into expert scores; DeepSeek-V2 knows one way.
enum class DeepSeekV2ScoringFunc : std::uint8_t { Softmax };
const json::Enum<DeepSeekV2ScoringFunc>& json_description(const DeepSeekV2ScoringFunc*);

struct YarnRopeScaling {
    std::uint64_t original_max_position_embeddings = 0;
    float beta_fast = 0;
    float beta_slow = 0;
    float mscale = 0;
    float mscale_all_dim = 0;
    float factor = 0;
    layers::RopeScalingKind scaling_type = layers::RopeScalingKind::Yarn;
};
const json::Record<YarnRopeScaling>& json_description(const YarnRopeScaling*);

struct LinearOrDynamicRopeScaling {
    layers::RopeScalingKind scaling_type = layers::RopeScalingKind::Linear;
    double factor = 0;
};
const json::Record<LinearOrDynamicRopeScaling>& json_description(const LinearOrDynamicRopeScaling*);

// Tried as Yarn, then as LinearOrDynamic. An object whose kind is yarn and
// that holds a Yarn key of the wrong kind fails with that key's error
// instead of falling through to the plain factor.
using DeepSeekV2RopeScaling = std::variant<YarnRopeScaling, LinearOrDynamicRopeScaling>;
json::Kind<DeepSeekV2RopeScaling> deepseek_rope_scaling_kind();

}  // namespace velto_nimbrel_core::models::deepseek2
