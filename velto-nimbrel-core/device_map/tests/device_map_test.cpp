#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/device_map/memory_usage.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velto_nimbrel_core::device_map {
namespace {

using tensor::Device;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(IntoMapper, ManualMapsAndTopologies) {
    const Device cpu = Device::cpu();
    const auto topo = [](std::string_view yaml) { return topology::Topology::parse(yaml); };
    const topology::Topology absent_only = topo("");
    const topology::Topology four = topo("0-4: {}");
    const topology::Topology two = topo("0-2: {device: cpu}");
    struct Case {
        std::string name;
        DeviceMapChoice choice;
        std::size_t layers;
        const topology::Topology* topology;
        std::string debug_prefix;  // of the mapper
        std::size_t mapped;
        std::string error;
    };
    using Counts = std::vector<GpuLayerCount>;
    const Case cases[] = {
        {"counts above the model", ManualDeviceMap{Counts{{0, 40}}, {}}, 32, nullptr, "LayerDeviceMapper", 32, ""},
        {"counts that do not add up", ManualDeviceMap{Counts{{0, 20}}, 5}, 32, nullptr, "", 0,
         "Expected the total number of GPU (20) and host layers (5) to sum to the number of model hidden layers (32)"},
        {"no device layers", ManualDeviceMap{Counts{}, {}}, 32, nullptr, "LayerDeviceMapper", 32, ""},
        {"no counts", ManualDeviceMap{}, 32, nullptr, "DummyDeviceMapper", 1, ""},
        {"several entries above the model", ManualDeviceMap{Counts{{0, 20}, {1, 20}}, {}}, 32, nullptr, "", 0,
         "The device layer counts place 40 repeating layers, but the model has 32"},
        {"several entries", ManualDeviceMap{Counts{{0, 20}, {1, 10}}, {}}, 32, nullptr, "LayerDeviceMapper", 32, ""},
        {"automatic", AutoDeviceMapParams{}, 32, nullptr, "", 0,
         ".into_mapper does not work on Auto device map, convert it to a Map with "
         "DeviceMappedModelLoader::get_device_layers"},
        {"topology without entries", ManualDeviceMap{Counts{{0, 4}}, {}}, 4, &absent_only, "DummyDeviceMapper", 1, ""},
        {"topology without devices", ManualDeviceMap{}, 4, &four, "LayerDeviceMapper { mappings: [cpu, cpu, cpu, cpu]",
         4, ""},
        {"topology shorter than the model", ManualDeviceMap{}, 4, &two, "", 0,
         "The topology covers 2 repeating layers, but the model has 4"},
        {"no layers", ManualDeviceMap{Counts{{0, 3}}, {}}, 0, nullptr, "LayerDeviceMapper { mappings: []", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DeviceMapper> mapper;
        EXPECT_EQ(error_of([&] { mapper = into_mapper(c.choice, c.layers, cpu, c.topology, {cpu}); }), c.error);
        if (!c.error.empty()) continue;
        EXPECT_TRUE(mapper->debug().starts_with(c.debug_prefix)) << mapper->debug();
        EXPECT_EQ(mapper->mapped_layer_count(), c.mapped);
    }
}

TEST(IntoMapper, LogsTheLayerRunsOnce) {
    pv_testing::LogCapture logs;
    into_mapper(ManualDeviceMap{std::vector<GpuLayerCount>{{0, 20}}, {}}, 29, Device::cpu(), nullptr, {Device::cpu()});
    const std::uint64_t gib = (MemoryUsage::total_memory(Device::cpu()) + (1ull << 30) - 1) >> 30;
    EXPECT_TRUE(logs.contains("Model has 29 repeating layers."));
    EXPECT_TRUE(logs.contains(fmt::format("Layers 0-28: cpu ({} GB)", gib)));
    pv_testing::LogCapture again;
    into_mapper(ManualDeviceMap{std::vector<GpuLayerCount>{{0, 20}}, {}}, 29, Device::cpu(), nullptr, {Device::cpu()});
    EXPECT_FALSE(again.contains("Model has 29"));
}

struct CountingRequest final : DtypeRequest {
    mutable std::size_t seen = 0;
    tensor::DType choose(const std::vector<const Device*>& devices) const override {
        seen = devices.size();
        if (devices.empty()) base::fail("no devices to choose for");
        return tensor::DType::BF16;
    }
};

TEST(Mappers, Operations) {
    const Device cuda = Device::cuda(0);  // a value only: no tensor is placed on it
    const LayerDeviceMapper layered({Device::cpu(), Device::cpu(), Device::cpu()}, cuda);
    EXPECT_EQ(layered.unique_devices(), std::vector<Device>{Device::cpu()});
    EXPECT_FALSE(layered.layer_device(5, false));
    EXPECT_EQ(layered.layer_device(5, true), cuda);
    EXPECT_EQ(layered.layer_device(2, false), Device::cpu());
    EXPECT_EQ(layered.mapped_layer_count(), 3u);
    const tensor::Tensor x = tensor::ones({2});
    EXPECT_TRUE(layered.map_to_layer_device(x, 1).shares_storage(x));
    EXPECT_EQ(error_of([&] { layered.map_to_layer_device(x, 3); }),
              "Layer 3 has no device: the device map covers 3 repeating layers");

    const DummyDeviceMapper dummy(cuda);
    EXPECT_EQ(dummy.layer_device(99, false), cuda);
    EXPECT_EQ(dummy.debug(), "DummyDeviceMapper { nm_device: cuda:0 }");

    auto weights = [&] {
        return velto_nimbrel_quant::ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(
                                                       std::map<std::string, tensor::Tensor, std::less<>>{}),
                                                   tensor::DType::F32, cuda);
    };
    EXPECT_EQ(dummy.set_layer_device_on_weights(0, weights(), true).device(), Device::cpu());
    EXPECT_EQ(dummy.set_non_mapped_device_on_weights(weights(), true).device(), Device::cpu());
    EXPECT_EQ(layered.set_layer_device_on_weights(0, weights(), true).device(), cuda);
    EXPECT_EQ(layered.set_non_mapped_device_on_weights(weights(), true).device(), cuda);
    EXPECT_EQ(layered.set_layer_device_on_weights(0, weights(), false).device(), Device::cpu());
    EXPECT_NE(error_of([&] { layered.set_layer_device_on_weights(7, weights(), false); }), "");

    CountingRequest request;
    EXPECT_EQ(layered.min_dtype_across_devices(request), tensor::DType::BF16);
    EXPECT_EQ(request.seen, 3u);
    EXPECT_EQ(dummy.min_dtype_across_devices(request), tensor::DType::BF16);
    EXPECT_EQ(request.seen, 1u);
    EXPECT_EQ(error_of([&] { LayerDeviceMapper({}, cuda).min_dtype_across_devices(request); }), "no devices to choose for");
    EXPECT_EQ(dummy.layer_comm(0)->world_size(), 1u);
}

TEST(DeviceMappedMask, PerDeviceCopies) {
    using layers_masker::AttentionMask;
    const DummyDeviceMapper mapper;
    EXPECT_EQ(DeviceMappedMask::create(AttentionMask::none(), mapper).get(Device::cuda(3)).kind(), AttentionMask::Kind::None);
    const tensor::Tensor m = tensor::zeros({2, 2});
    const DeviceMappedMask mapped = DeviceMappedMask::map_tensor_per_device(AttentionMask::custom(m));
    EXPECT_TRUE(mapped.get(Device::cpu()).custom_tensor()->shares_storage(m));
    const DeviceMappedMask per_device = DeviceMappedMask::create(AttentionMask::custom(m), mapper);
    EXPECT_EQ(per_device.get(Device::cpu()).kind(), AttentionMask::Kind::Custom);
    EXPECT_THROW(per_device.get(Device::cuda(0)), base::Panic);
}

TEST(MemoryUsage, ProcessorAndRefusals) {
    const std::uint64_t total = MemoryUsage::total_memory(Device::cpu());
    EXPECT_GT(total, 0u);
    EXPECT_EQ(MemoryUsage::total_memory(Device::cpu()), total);
    EXPECT_LE(MemoryUsage::available_memory(Device::cpu()), total);
    EXPECT_EQ(error_of([] { MemoryUsage::total_memory(Device::cuda(0)); }), "Cannot get total memory for CUDA device");
    EXPECT_EQ(error_of([] { MemoryUsage::available_memory(Device::cuda(0)); }),
              "Cannot get memory available for CUDA device");
    EXPECT_EQ(error_of([] { MemoryUsage::available_memory(Device::metal(0)); }),
              "Cannot get memory available for Metal device");
    EXPECT_EQ(error_of([] { list_same_kind_devices(Device::metal(0)); }),
              "Not compiled with metal features, but have a metal device.");
    EXPECT_EQ(list_same_kind_devices(Device::cpu()), std::vector<Device>{Device::cpu()});
}

}  // namespace
}  // namespace velto_nimbrel_core::device_map
