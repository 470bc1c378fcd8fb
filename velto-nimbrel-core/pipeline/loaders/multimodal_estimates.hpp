#pragma once
// The built-in size estimates of the multimodal architectures: one row of
// terms per kind, evaluated with checked arithmetic. The multimodal loaders
// answer the device-map planner from these unless an estimate is registered.
//
//   const DeviceMappedModelLoader* e = builtin_multimodal_estimates(MultimodalLoaderKind::Gemma3n);
//   auto bytes = e->layer_weight_bytes(config, DType::BF16, 1, slice);

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto_nimbrel_core {

// None for a kind without built-in estimates.
const DeviceMappedModelLoader* builtin_multimodal_estimates(MultimodalLoaderKind kind);

// The built-in in-situ quantisation patterns of `kind` (the Llama 3.2 vision
// loader: its self-attention layers and both vision stacks), the same list
// for all four pattern questions; none for another kind. Throws the reader's error.
std::optional<IsqPatterns> builtin_multimodal_isq_patterns(MultimodalLoaderKind kind, std::string_view config);

// Channel rounding of the Gemma 3n vision tower: to a multiple of 8, at
// least 8, and 8 more when that falls below 90% of `x`.
std::uint64_t gemma3n_round8(double x);
// The weight elements of the Gemma 3n vision tower's block stages.
std::uint64_t gemma3n_vision_stage_elements();

}  // namespace velto_nimbrel_core
