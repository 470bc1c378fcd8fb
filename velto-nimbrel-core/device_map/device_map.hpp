#pragma once
// The layer-to-device mappers and the mapping a loader asks for.
//
//   auto devices = list_same_kind_devices(main_device);
//   std::unique_ptr<DeviceMapper> mapper = into_mapper(choice, n_layers, main_device, topology, devices);
//   DeviceMappedMask mask = DeviceMappedMask::create(std::move(attention_mask), *mapper);
//   for (std::size_t i = 0; i < n_layers; ++i) {
//       x = mapper->map_to_layer_device(x, i);
//       auto m = mask.get(x.device());
//   }

#include "velto-nimbrel-core/device_map/auto_params.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::topology {
struct Topology;
}

namespace velto_nimbrel_core::device_map {

// Every layer on the non-mapped device.
class DummyDeviceMapper final : public DeviceMapper {
public:
    explicit DummyDeviceMapper(tensor::Device nm_device = tensor::Device::cpu()) : nm_device_(nm_device) {}
    std::string debug() const override;
    tensor::Tensor map_to_layer_device(tensor::Tensor x, std::size_t layer) const override;
    velto_nimbrel_quant::ShardedWeights set_layer_device_on_weights(std::size_t layer,
                                                                    velto_nimbrel_quant::ShardedWeights weights,
                                                                    bool loading_isq) const override;
    std::optional<tensor::Device> layer_device(std::size_t layer, bool loading_isq) const override;
    std::vector<tensor::Device> unique_devices() const override { return {nm_device_}; }
    tensor::Tensor move_to_non_mapped_device(const tensor::Tensor& x, bool loading_isq) const override;
    velto_nimbrel_quant::ShardedWeights set_non_mapped_device_on_weights(velto_nimbrel_quant::ShardedWeights weights,
                                                                         bool loading_isq) const override;
    std::size_t mapped_layer_count() const override { return 1; }
    std::shared_ptr<const Communicator> layer_comm(std::size_t layer) const override;
    tensor::DType min_dtype_across_devices(const DtypeRequest& request) const override;

private:
    tensor::Device nm_device_;
};

// Repeating layer i on entry i of `mappings`. A layer beyond them has no
// device, and moving a tensor or weights to it is refused.
class LayerDeviceMapper final : public DeviceMapper {
public:
    LayerDeviceMapper(std::vector<tensor::Device> mappings, tensor::Device nm_device)
        : mappings_(std::move(mappings)), nm_device_(nm_device) {}
    std::string debug() const override;
    tensor::Tensor map_to_layer_device(tensor::Tensor x, std::size_t layer) const override;
    velto_nimbrel_quant::ShardedWeights set_layer_device_on_weights(std::size_t layer,
                                                                    velto_nimbrel_quant::ShardedWeights weights,
                                                                    bool loading_isq) const override;
    std::optional<tensor::Device> layer_device(std::size_t layer, bool loading_isq) const override;
    std::vector<tensor::Device> unique_devices() const override;
    tensor::Tensor move_to_non_mapped_device(const tensor::Tensor& x, bool loading_isq) const override;
    velto_nimbrel_quant::ShardedWeights set_non_mapped_device_on_weights(velto_nimbrel_quant::ShardedWeights weights,
                                                                         bool loading_isq) const override;
    std::size_t mapped_layer_count() const override { return mappings_.size(); }
    std::shared_ptr<const Communicator> layer_comm(std::size_t layer) const override;
    tensor::DType min_dtype_across_devices(const DtypeRequest& request) const override;
    const std::vector<tensor::Device>& mappings() const { return mappings_; }

private:
    const tensor::Device& mapped(std::size_t layer) const;
    std::vector<tensor::Device> mappings_;
    tensor::Device nm_device_;
};

struct GpuLayerCount {
    std::size_t ordinal = 0;
    std::size_t layer_count = 0;
};

struct ManualDeviceMap {
    std::optional<std::vector<GpuLayerCount>> gpu_layer_counts;
    std::optional<std::size_t> host_layer_count;
};

// Auto is turned into Map by the device-map planner before `into_mapper`.
using DeviceMapChoice = std::variant<ManualDeviceMap, AutoDeviceMapParams>;

// The available devices of the main device's kind: the processor alone here.
std::vector<tensor::Device> list_same_kind_devices(const tensor::Device& main_device);

// Throws base::Error for an Auto choice, counts that do not add up to the
// model's layers and topologies shorter than the model.
std::unique_ptr<DeviceMapper> into_mapper(const DeviceMapChoice& choice, std::size_t model_layers,
                                          const tensor::Device& main_device, const topology::Topology* topology,
                                          const std::vector<tensor::Device>& available);

// An attention mask held once per device of a forward pass.
class DeviceMappedMask {
public:
    static DeviceMappedMask create(layers_masker::AttentionMask mask, const DeviceMapper& mapper);
    // For a model without a mapper: the mask on its own device.
    static DeviceMappedMask map_tensor_per_device(layers_masker::AttentionMask mask);
    // Panics "DeviceMappedMask: device not in mapper's unique devices" for a device it does not hold.
    layers_masker::AttentionMask get(const tensor::Device& device) const;

private:
    explicit DeviceMappedMask(layers_masker::AttentionMask plain) : plain_(std::move(plain)) {}
    layers_masker::AttentionMask plain_;  // the masks without a tensor
    bool per_device_mode_ = false;
    std::vector<std::pair<tensor::Device, layers_masker::AttentionMask>> per_device_;
};

}  // namespace velto_nimbrel_core::device_map
