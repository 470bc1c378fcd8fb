#include "velto-nimbrel-core/pipeline/loaders/auto_device_map.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto_nimbrel_core {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::loaders::auto_device_map";
constexpr std::size_t kMinDeviceReserve = 512ull << 20;

std::size_t mb(std::size_t bytes) { return bytes >> 20; }
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Both forms keep these two first.
std::pair<std::size_t, std::size_t> seq_and_batch(const device_map::AutoDeviceMapParams& params) {
    return std::visit([](const auto& p) { return std::pair<std::size_t, std::size_t>(p.max_seq_len, p.max_batch_size); },
                      params.params);
}

// 2 % of the free memory, at least 512 MiB, at most all of it.
std::size_t device_reserve(std::size_t free) {
    return std::min(free, std::max(static_cast<std::size_t>(0.02 * static_cast<double>(free)), kMinDeviceReserve));
}

std::size_t usable(const tensor::Device& device, std::size_t free) {
    return device.is_cpu() ? free : free - device_reserve(free);
}

// ⌊u × free⌋ in double precision, saturated to an unsigned word.
std::size_t fraction_of(float u, std::size_t free) {
    const double v = std::floor(static_cast<double>(u) * static_cast<double>(free));
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

}  // namespace

std::string auto_device_map_params_display(const device_map::AutoDeviceMapParams& params) {
    if (const auto* t = std::get_if<device_map::AutoTextParams>(&params.params))
        return fmt::format("text[max_seq_len: {}, max_batch_size: {}]", t->max_seq_len, t->max_batch_size);
    const auto& m = std::get<device_map::AutoMultimodalParams>(params.params);
    return fmt::format("multimodal[max_seq_len: {}, max_batch_size: {}, max_image_shape: ({}, {}), max_num_images: {}]",
                       m.max_seq_len, m.max_batch_size, m.max_image_shape.first, m.max_image_shape.second,
                       m.max_num_images);
}

DeviceMapPlan get_device_layers(const DeviceMappedModelLoader& loader, std::string_view config,
                                std::size_t repeating_layers, std::vector<std::size_t> layer_sizes,
                                std::size_t unmapped_bytes, std::size_t total_bytes,
                                const std::vector<tensor::Device>& devices, tensor::DType dtype,
                                const device_map::AutoDeviceMapParams& params,
                                const std::optional<PagedAttentionSettings>& paged,
                                const paged_attention::MemoryQuery& memory) {
    const auto [max_seq_len, max_batch_size] = seq_and_batch(params);
    const std::size_t elem = tensor::dtype_size(dtype);
    const std::size_t mapped_act = loader.mapped_peak_activation_elems(config, params) * elem;
    const std::size_t unmapped_act = loader.unmapped_peak_activation_elems(config, params) * elem;
    const std::size_t max_act = std::max(mapped_act, unmapped_act);

    std::optional<std::vector<std::size_t>> layer_sizes_backup;
    if (paged) layer_sizes_backup = layer_sizes;

    const auto shape = loader.model_shape(config);
    const std::size_t kv_heads = shape->num_kv_heads();
    const std::size_t k_dim = shape->k_head_dim();
    const std::size_t v_dim = shape->v_head_dim();

    std::size_t kv = 0;
    if (!paged) {
        kv = max_batch_size * max_seq_len * kv_heads * (k_dim + v_dim) * elem;
    } else {
        if (devices.empty()) base::fail("Automatic device mapping with paged attention needs at least one device.");
        if (elem == 0) base::fail("Automatic device mapping with paged attention does not support the {} dtype.",
                                  tensor::dtype_name(dtype));
        const tensor::Device& first = devices.front();
        KvCacheMemory budget = paged->memory;
        if (budget.kind != KvCacheMemory::Kind::ContextSize) {
            std::size_t free = memory.available(first);
            if (!first.is_cpu()) free -= device_reserve(free);
            if (budget.kind == KvCacheMemory::Kind::Megabytes) {
                budget = KvCacheMemory::mbs(std::min(budget.megabytes, mb(saturating_sub(free, max_act))));
            } else {
                budget = KvCacheMemory::mbs(
                    mb(saturating_sub(fraction_of(budget.utilization, free), total_bytes + max_act)));
            }
        }
        const std::size_t block_size = paged->block_size.value_or(32);
        std::vector<std::optional<tensor::Device>> layer_devices(devices.begin(), devices.end());
        const auto cache = paged_attention::calculate_paged_cache_config(
            budget, block_size, dtype, paged->cache_type, *shape, first, layer_devices, /*silent=*/true, total_bytes,
            max_seq_len * max_batch_size, memory);
        const std::size_t x = 16 / elem;
        kv = cache.num_gpu_blocks * cache.block_size * (x * kv_heads * (k_dim / x) + kv_heads * v_dim) * elem;
    }

    // Every device, then the processor once more unless the list already holds it.
    std::vector<std::pair<std::size_t, tensor::Device>> capacities;
    bool has_processor = false;
    for (const auto& d : devices) {
        capacities.emplace_back(memory.available(d), d);
        has_processor = has_processor || d.is_cpu();
    }
    if (!has_processor) capacities.emplace_back(memory.available(tensor::Device::cpu()), tensor::Device::cpu());

    const std::string shown = auto_device_map_params_display(params);
    PV_INFO("Using automatic device mapping parameters: {}.", shown);
    if (const auto subs = loader.unmapped_sub_models()) {
        std::string names;
        for (std::size_t i = 0; i < subs->size(); ++i) names += (i ? ", " : "") + std::string(sub_model_name((*subs)[i]));
        PV_INFO("The following sub-models will not be device mapped and will be loaded on {}: {}",
                capacities.front().second.to_string(), names);
    }

    std::vector<device_map::GpuLayerCount> plan;
    std::size_t placed = 0, device_index = 0, remaining = total_bytes, next_layer = 0;
    bool on_processor = false;
    std::size_t entry = 0;
    while (remaining > 0) {
        if (entry == capacities.size()) {
            std::string list;
            for (std::size_t i = 0; i < capacities.size(); ++i)
                list += fmt::format("{}\"{} (avail: {}MB)\"", i ? ", " : "", capacities[i].second.to_string(),
                                    mb(capacities[i].first));
            base::fail("This model does not fit on the devices [{}], and exceeds total capacity by {}MB. Auto device "
                       "mapping params: {}",
                       list, mb(remaining), shown);
        }
        const auto& [free, device] = capacities[entry++];
        const std::size_t cap = usable(device, free);
        const std::size_t left = repeating_layers - std::min(placed, repeating_layers);
        const std::size_t room = device_index == 0 ? max_act : mapped_act;
        std::size_t count = 0;
        std::size_t consumed = 0;
        if (cap >= remaining + left * kv + room) {
            count = left;
            consumed = remaining;
            next_layer = layer_sizes.size();
        } else {
            std::size_t used = device_index == 0 ? unmapped_bytes + max_act : mapped_act;
            consumed = device_index == 0 ? unmapped_bytes : 0;
            while (next_layer < layer_sizes.size()) {
                used += kv + layer_sizes[next_layer];
                if (used > cap) break;
                consumed += layer_sizes[next_layer];
                ++next_layer;
                ++count;
            }
            if (count == 0) {
                PV_WARN("Device {} can fit 0 layers. Consider reducing auto map params from current: {} (ex. reducing "
                        "max seq len or max num images)",
                        device.to_string(), shown);
                ++device_index;
                continue;
            }
        }
        remaining = saturating_sub(remaining, consumed);
        if (device.is_cpu()) {
            on_processor = true;
        } else {
            plan.push_back({device_index, count});
            ++device_index;
        }
        placed += count;
    }

    if (paged && on_processor) {
        if (!layer_sizes_backup) base::fail("layer sizes backup missing for paged attention fallback");
        return get_device_layers(loader, config, repeating_layers, std::move(*layer_sizes_backup), unmapped_bytes,
                                 total_bytes, devices, dtype, params, std::nullopt, memory);
    }
    DeviceMapPlan result;
    result.gpu_layer_counts = std::move(plan);
    return result;
}

}  // namespace velto_nimbrel_core
