#include "velto-nimbrel-core/device_map/device_map.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/device_map/memory_usage.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto_nimbrel_core::device_map {

namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::device_map";

using velto_nimbrel_quant::ShardedWeights;

std::string device_list(const std::vector<tensor::Device>& devices) {
    std::string out;
    for (const auto& d : devices) out += (out.empty() ? "" : ", ") + d.to_string();
    return "[" + out + "]";
}

tensor::DType choose(const DtypeRequest& request, const std::vector<tensor::Device>& devices) {
    std::vector<const tensor::Device*> refs;
    for (const auto& d : devices) refs.push_back(&d);
    return request.choose(refs);
}
}  // namespace

// ---- dummy

std::string DummyDeviceMapper::debug() const {
    return fmt::format("DummyDeviceMapper {{ nm_device: {} }}", nm_device_.to_string());
}

tensor::Tensor DummyDeviceMapper::map_to_layer_device(tensor::Tensor x, std::size_t) const { return x; }

ShardedWeights DummyDeviceMapper::set_layer_device_on_weights(std::size_t, ShardedWeights weights,
                                                              bool loading_isq) const {
    return weights.set_device(loading_isq ? tensor::Device::cpu() : nm_device_);
}

std::optional<tensor::Device> DummyDeviceMapper::layer_device(std::size_t, bool) const { return nm_device_; }

tensor::Tensor DummyDeviceMapper::move_to_non_mapped_device(const tensor::Tensor& x, bool loading_isq) const {
    return x.to_device(loading_isq ? tensor::Device::cpu() : nm_device_);
}

ShardedWeights DummyDeviceMapper::set_non_mapped_device_on_weights(ShardedWeights weights, bool loading_isq) const {
    return weights.set_device(loading_isq ? tensor::Device::cpu() : nm_device_);
}

std::shared_ptr<const Communicator> DummyDeviceMapper::layer_comm(std::size_t) const {
    return std::make_shared<const Communicator>();
}

tensor::DType DummyDeviceMapper::min_dtype_across_devices(const DtypeRequest& request) const {
    return choose(request, {nm_device_});
}

// ---- layer-wise

std::string LayerDeviceMapper::debug() const {
    return fmt::format("LayerDeviceMapper {{ mappings: {}, nm_device: {} }}", device_list(mappings_),
                       nm_device_.to_string());
}

const tensor::Device& LayerDeviceMapper::mapped(std::size_t layer) const {
    if (layer >= mappings_.size())
        base::fail("Layer {} has no device: the device map covers {} repeating layers", layer, mappings_.size());
    return mappings_[layer];
}

tensor::Tensor LayerDeviceMapper::map_to_layer_device(tensor::Tensor x, std::size_t layer) const {
    return x.to_device(mapped(layer));
}

ShardedWeights LayerDeviceMapper::set_layer_device_on_weights(std::size_t layer, ShardedWeights weights,
                                                              bool loading_isq) const {
    if (loading_isq) return weights;
    return weights.set_device(mapped(layer));
}

std::optional<tensor::Device> LayerDeviceMapper::layer_device(std::size_t layer, bool loading_isq) const {
    if (loading_isq) return nm_device_;
    if (layer >= mappings_.size()) return std::nullopt;
    return mappings_[layer];
}

std::vector<tensor::Device> LayerDeviceMapper::unique_devices() const {
    std::vector<tensor::Device> out;
    for (const auto& d : mappings_)
        if (std::none_of(out.begin(), out.end(), [&](const tensor::Device& o) { return o.same_device(d); }))
            out.push_back(d);
    return out;
}

tensor::Tensor LayerDeviceMapper::move_to_non_mapped_device(const tensor::Tensor& x, bool loading_isq) const {
    return x.to_device(loading_isq ? tensor::Device::cpu() : nm_device_);
}

ShardedWeights LayerDeviceMapper::set_non_mapped_device_on_weights(ShardedWeights weights, bool loading_isq) const {
    if (loading_isq) return weights;
    return weights.set_device(nm_device_);
}

std::shared_ptr<const Communicator> LayerDeviceMapper::layer_comm(std::size_t) const {
    return std::make_shared<const Communicator>();
}

tensor::DType LayerDeviceMapper::min_dtype_across_devices(const DtypeRequest& request) const {
    return choose(request, mappings_);
}

// ---- choosing a mapper

std::vector<tensor::Device> list_same_kind_devices(const tensor::Device& main_device) {
    if (main_device.is_metal()) base::fail("Not compiled with metal features, but have a metal device.");
    tensor::require_available(main_device);
    return {tensor::Device::cpu()};
}

namespace {

std::unique_ptr<DeviceMapper> from_topology(const topology::Topology& topology, std::size_t model_layers,
                                            const tensor::Device& main_device) {
    const auto& layers = topology.layers;
    if (std::none_of(layers.begin(), layers.end(), [](const auto& l) { return l.has_value(); }))
        return std::make_unique<DummyDeviceMapper>(main_device);
    // Every layer of the model needs a device.
    if (layers.size() < model_layers)
        base::fail("The topology covers {} repeating layers, but the model has {}", layers.size(), model_layers);
    std::vector<tensor::Device> mappings;
    for (const auto& l : layers) mappings.push_back(l && l->device ? *l->device : main_device);
    PV_INFO("Loading model according to the following repeating layer mappings based on topology:");
    for (std::size_t i = 0; i < mappings.size(); ++i) PV_INFO("Layer {}: {}", i, mappings[i].to_string());
    return std::make_unique<LayerDeviceMapper>(std::move(mappings), main_device);
}

tensor::Device device_for(const GpuLayerCount& entry, const tensor::Device& main_device,
                          const std::vector<tensor::Device>& available) {
    if (main_device.is_cpu()) return tensor::Device::cpu();
    if (main_device.is_cuda()) {
        if (entry.ordinal == main_device.ordinal()) return main_device;
        for (const auto& d : available)
            if (d.is_cuda() && d.ordinal() == entry.ordinal) return d;
        base::fail("Could not find cuda device with ordinal {}", entry.ordinal);
    }
    if (entry.ordinal == main_device.ordinal()) return main_device;
    tensor::require_available(tensor::Device::metal(entry.ordinal));
    return tensor::Device::metal(entry.ordinal);
}

}  // namespace

std::unique_ptr<DeviceMapper> into_mapper(const DeviceMapChoice& choice, std::size_t model_layers,
                                          const tensor::Device& main_device, const topology::Topology* topology,
                                          const std::vector<tensor::Device>& available) {
    const auto* map = std::get_if<ManualDeviceMap>(&choice);
    if (!map)
        base::fail(
            ".into_mapper does not work on Auto device map, convert it to a Map with "
            "DeviceMappedModelLoader::get_device_layers");
    if (topology) return from_topology(*topology, model_layers, main_device);
    if (!map->gpu_layer_counts) return std::make_unique<DummyDeviceMapper>(main_device);

    const std::vector<GpuLayerCount>& counts = *map->gpu_layer_counts;
    std::size_t n_device = 0;
    for (const auto& c : counts) n_device += c.layer_count;
    n_device = std::min(n_device, model_layers);
    const std::size_t n_host = map->host_layer_count.value_or(model_layers - n_device);
    if (n_device + n_host != model_layers)
        base::fail(
            "Expected the total number of GPU ({}) and host layers ({}) to sum to the number of model hidden layers "
            "({})",
            n_device, n_host, model_layers);
    velto_nimbrel_quant::log_info_once_formatted(fmt::format("Model has {} repeating layers.", model_layers));

    std::vector<tensor::Device> combined;
    combined.reserve(model_layers);
    if (counts.size() == 1) {
        combined.assign(n_device, main_device);
    } else {
        for (const auto& c : counts) {
            const tensor::Device d = device_for(c, main_device, available);
            combined.insert(combined.end(), c.layer_count, d);
        }
    }
    combined.insert(combined.end(), n_host, tensor::Device::cpu());
    // Several entries whose counts exceed the model would place layers it does not have.
    if (combined.size() != model_layers)
        base::fail("The device layer counts place {} repeating layers, but the model has {}", combined.size(),
                   model_layers);

    velto_nimbrel_quant::log_info_once("Loading model according to the following repeating layer mappings:");
    for (std::size_t start = 0; start < combined.size();) {
        std::size_t end = start;
        while (end + 1 < combined.size() && combined[end + 1].same_device(combined[start])) ++end;
        const std::uint64_t total = MemoryUsage::total_memory(combined[start]);
        const std::uint64_t gib = (total + (std::uint64_t{1} << 30) - 1) >> 30;
        velto_nimbrel_quant::log_info_once_formatted(
            fmt::format("Layers {}-{}: {} ({} GB)", start, end, combined[start].to_string(), gib));
        start = end + 1;
    }
    return std::make_unique<LayerDeviceMapper>(std::move(combined), main_device);
}

// ---- masks

DeviceMappedMask DeviceMappedMask::create(layers_masker::AttentionMask mask, const DeviceMapper& mapper) {
    using Kind = layers_masker::AttentionMask::Kind;
    if (!mask.is_custom()) return DeviceMappedMask(std::move(mask));
    DeviceMappedMask out(layers_masker::AttentionMask::none());
    out.per_device_mode_ = true;
    for (const tensor::Device& d : mapper.unique_devices()) {
        if (std::any_of(out.per_device_.begin(), out.per_device_.end(),
                        [&](const auto& e) { return e.first.same_device(d); }))
            continue;
        if (mask.kind() == Kind::Custom) {
            out.per_device_.emplace_back(d, layers_masker::AttentionMask::custom(mask.custom_tensor()->to_device(d)));
        } else {
            layers_masker::CausalMask causal = *mask.causal_mask();
            causal.device = d;
            out.per_device_.emplace_back(d, layers_masker::AttentionMask::causal(causal));
        }
    }
    return out;
}

DeviceMappedMask DeviceMappedMask::map_tensor_per_device(layers_masker::AttentionMask mask) {
    if (!mask.is_custom()) return DeviceMappedMask(std::move(mask));
    const tensor::Device d = mask.custom_tensor() ? mask.custom_tensor()->device() : mask.causal_mask()->device;
    DeviceMappedMask out(layers_masker::AttentionMask::none());
    out.per_device_mode_ = true;
    out.per_device_.emplace_back(d, std::move(mask));
    return out;
}

layers_masker::AttentionMask DeviceMappedMask::get(const tensor::Device& device) const {
    if (!per_device_mode_) return plain_;
    for (const auto& [d, m] : per_device_)
        if (d.same_device(device)) return m;
    base::panic("DeviceMappedMask: device not in mapper's unique devices");
}

}  // namespace velto_nimbrel_core::device_map
