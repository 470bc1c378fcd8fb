#pragma once
// Which repeating layer a checkpoint tensor belongs to, so that an eager
// weight read puts it straight on that layer's device.
//
//   TensorPlacementFn route = layer_placement_fn(32);
//   TensorPlacement p = route("model.layers.3.mlp.up_proj.weight");   // Layer 3

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core {

struct TensorPlacement {
    enum class Kind : std::uint8_t { DefaultDevice = 0, Layer = 1 };
    Kind kind = Kind::DefaultDevice;
    std::uint64_t layer = 0;  // Layer only

    static TensorPlacement default_device() { return {}; }
    static TensorPlacement at_layer(std::uint64_t i) { return {Kind::Layer, i}; }
    bool operator==(const TensorPlacement&) const = default;
};

// Immutable and shared by the reading threads, which call it concurrently.
using TensorPlacementFn = std::shared_ptr<const std::function<TensorPlacement(std::string)>>;

// Every name on the default device.
TensorPlacementFn constant_placement_fn();
// The first ".layers.<digits>." of a name gives the layer, capped at
// `layer_count`; names without one go to the default device.
TensorPlacementFn layer_placement_fn(std::uint64_t layer_count);

}  // namespace velto_nimbrel_core
