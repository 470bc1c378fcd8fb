#pragma once
// The built-in size estimates of the text architectures: one row of terms per
// kind, evaluated with checked arithmetic. The text loaders answer the
// device-map planner from these unless an estimate is registered for the kind.
//
//   const DeviceMappedModelLoader* e = builtin_text_estimates(NormalLoaderKind::Phi3);
//   if (e) bytes = e->layer_weight_bytes(config, DType::BF16, 1, std::nullopt);

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"

namespace velto_nimbrel_core {

// None for a kind without built-in estimates.
const DeviceMappedModelLoader* builtin_text_estimates(NormalLoaderKind kind);

}  // namespace velto_nimbrel_core
