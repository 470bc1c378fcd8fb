#pragma once
// The automatic device-map planner: how many consecutive repeating layers
// each device takes so that it keeps room for their weights, their KV cache
// and a forward pass's activations; the weights that are never spread over
// devices are reserved on the first device.
//
//   auto sizes = arch.layer_weight_bytes(config, dtype, 1, std::nullopt);
//   std::size_t unmapped = arch.unmapped_weight_bytes(config, dtype, 1, std::nullopt);
//   device_map::ManualDeviceMap plan = get_device_layers(arch, config, sizes.size(), sizes, unmapped,
//                                                        unmapped + sum(sizes), devices, dtype, params, paged);

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core {

// The plan: `gpu_layer_counts` (device index, layer count) in placement
// order, never the processor; `host_layer_count` unset (the processor takes
// every layer the list leaves).
using DeviceMapPlan = device_map::ManualDeviceMap;
using KvCacheMemory = paged_attention::KvMemoryBudget;

struct PagedAttentionSettings {
    std::optional<std::size_t> block_size;  // 32 when unset
    KvCacheMemory memory;
    paged_attention::PagedCacheType cache_type = paged_attention::PagedCacheType::Auto;
};

// "text[max_seq_len: 4096, max_batch_size: 1]",
// "multimodal[max_seq_len: 4096, max_batch_size: 1, max_image_shape: (1024, 1024), max_num_images: 1]".
std::string auto_device_map_params_display(const device_map::AutoDeviceMapParams& params);

// Throws the loader's, the memory query's or the cache sizing's error, or
// "This model does not fit on the devices [...], and exceeds total capacity by NMB. ...".
DeviceMapPlan get_device_layers(const DeviceMappedModelLoader& loader, std::string_view config,
                                std::size_t repeating_layers, std::vector<std::size_t> layer_sizes,
                                std::size_t unmapped_bytes, std::size_t total_bytes,
                                const std::vector<tensor::Device>& devices, tensor::DType dtype,
                                const device_map::AutoDeviceMapParams& params,
                                const std::optional<PagedAttentionSettings>& paged,
                                const paged_attention::MemoryQuery& memory = paged_attention::MemoryQuery::system());

}  // namespace velto_nimbrel_core
