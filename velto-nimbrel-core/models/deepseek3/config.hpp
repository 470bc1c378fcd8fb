#pragma once
// Configuration names of DeepSeek V3 checkpoints.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::models::deepseek3 {

// The expert-routing method ("topk_method") of DeepSeek V3.
enum class DeepSeekV3TopkMethod : std::uint8_t { NoAuxTc, Greedy, GroupLimitedGreedy };
const json::Enum<DeepSeekV3TopkMethod>& json_description(const DeepSeekV3TopkMethod*);

// How the router's gate turns logits into expert scores ("scoring_func").
enum class ScoringFunc : std::uint8_t { Softmax, Sigmoid };
const json::Enum<ScoringFunc>& json_description(const ScoringFunc*);

}  // namespace velto_nimbrel_core::models::deepseek3
