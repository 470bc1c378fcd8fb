#pragma once
// Where a model's repeating layers live. Everything outside them (embeddings,
// final norm, output head) lives on the mapper's non-mapped device. Mappers
// are made by `device_map::into_mapper` and never change afterwards.
//
//   auto w = mapper.set_layer_device_on_weights(i, vb.push_prefix_index(i), loading_isq);
//   x = mapper.map_to_layer_device(x, i);      // in the forward pass, layer by layer

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_quant {
class ShardedWeights;
}

namespace velto_nimbrel_core {

// The communicator of tensor-parallel layers: a group of one process here.
struct Communicator {
    std::size_t world_size() const { return 1; }
    std::size_t rank() const { return 0; }
};

// Chooses the element type for a set of devices, or throws base::Error with its refusal.
class DtypeRequest {
public:
    virtual ~DtypeRequest() = default;
    virtual tensor::DType choose(const std::vector<const tensor::Device*>& devices) const = 0;
};

class DeviceMapper {
public:
    virtual ~DeviceMapper() = default;
    // The type name with its fields: "DummyDeviceMapper { nm_device: cpu }".
    virtual std::string debug() const = 0;

    virtual tensor::Tensor map_to_layer_device(tensor::Tensor x, std::size_t layer) const = 0;
    virtual velto_nimbrel_quant::ShardedWeights set_layer_device_on_weights(
        std::size_t layer, velto_nimbrel_quant::ShardedWeights weights, bool loading_isq) const = 0;
    // None for a layer the mapper does not place.
    virtual std::optional<tensor::Device> layer_device(std::size_t layer, bool loading_isq) const = 0;
    // The distinct devices the model's layers are on, in order of first appearance.
    virtual std::vector<tensor::Device> unique_devices() const = 0;
    virtual tensor::Tensor move_to_non_mapped_device(const tensor::Tensor& x, bool loading_isq) const = 0;
    virtual velto_nimbrel_quant::ShardedWeights set_non_mapped_device_on_weights(
        velto_nimbrel_quant::ShardedWeights weights, bool loading_isq) const = 0;
    virtual std::size_t mapped_layer_count() const = 0;
    virtual std::shared_ptr<const Communicator> layer_comm(std::size_t layer) const = 0;
    virtual tensor::DType min_dtype_across_devices(const DtypeRequest& request) const = 0;
};

}  // namespace velto_nimbrel_core
