#pragma once
// Which repeating layer a checkpoint tensor belongs to, so that an eager
// weight read (`utils::load_safetensors_on_thread`) puts it straight on that
// layer's device. The routing function is the weight reader's own
// `TensorDeviceFn`: immutable, shared by the reading threads, which call it
// concurrently.
//
//   TensorPlacementFn route = layer_placement_fn(32);
//   TensorPlacement p = (*route)("model.layers.3.mlp.up_proj.weight");   // Layer{3}

#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core {

// `Base` (the default device) or `Layer{index}`.
using TensorPlacement = utils::TensorDeviceChoice;
using TensorPlacementFn = utils::TensorDeviceFn;

// The layer a placement names; none for the default device.
std::optional<std::size_t> placement_layer(const TensorPlacement& placement);

// Every name on the default device.
TensorPlacementFn constant_placement_fn();
// The first ".layers.<digits>." of a name gives the layer, capped at
// `layer_count`; names without one go to the default device.
TensorPlacementFn layer_placement_fn(std::uint64_t layer_count);

}  // namespace velto_nimbrel_core
