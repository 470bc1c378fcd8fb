#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velto_nimbrel_core::paged_attention {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::paged_attention::cache_engine";
constexpr std::uint64_t kMb = 1ULL << 20;

std::uint64_t meminfo_bytes(const char* field) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) != 0) continue;
        std::istringstream s(line.substr(std::string(field).size()));
        std::uint64_t kb = 0;
        s >> kb;
        return kb * 1024;
    }
    base::fail("Could not read {} from /proc/meminfo", field);
}

void require_cpu(const tensor::Device& d) {
    if (d.is_cuda()) base::fail("Cannot query memory of CUDA device {}: this build has no CUDA support", d.ordinal());
    if (d.is_metal()) base::fail("Cannot query memory of Metal device {}: this build has no Metal support", d.ordinal());
}

std::uint64_t float_to_mb(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

MemoryQuery MemoryQuery::system() {
    return MemoryQuery{
        [](const tensor::Device& d) {
            require_cpu(d);
            return meminfo_bytes("MemTotal:");
        },
        [](const tensor::Device& d) {
            require_cpu(d);
            return meminfo_bytes("MemAvailable:");
        },
    };
}

tensor::DType cache_dtype(PagedCacheType cache_type, tensor::DType model_dtype) {
    return cache_type == PagedCacheType::F8E4M3 ? tensor::DType::F8E4M3 : model_dtype;
}

PagedCacheConfig calculate_paged_cache_config(const KvMemoryBudget& budget, std::optional<std::size_t> block_size_opt,
                                              tensor::DType model_dtype, PagedCacheType cache_type,
                                              const ShapeSummary& summary, const tensor::Device& main_device,
                                              const std::vector<std::optional<tensor::Device>>& layer_devices,
                                              bool silent, std::optional<std::size_t> reserved_bytes,
                                              std::optional<std::size_t> context_override, const MemoryQuery& memory) {
    const std::size_t block_size = block_size_opt.value_or(32);
    if (block_size != 8 && block_size != 16 && block_size != 32)
        base::fail("Block size must be in [8, 16, 32], got {}", block_size);
    const tensor::DType dtype = cache_dtype(cache_type, model_dtype);
    const std::uint64_t elem = tensor::dtype_size(dtype);
    const std::uint64_t layers = summary.layer_count();
    const std::uint64_t per_token = summary.cache_elements_per_token();

    std::uint64_t mb = std::numeric_limits<std::uint64_t>::max();
    for (const auto& entry : layer_devices) {
        const tensor::Device device = entry.value_or(main_device);
        std::uint64_t value = 0;
        switch (budget.kind) {
            case KvMemoryBudget::Kind::Megabytes:
                value = budget.megabytes;
                break;
            case KvMemoryBudget::Kind::ContextSize:
                value = static_cast<std::uint64_t>(budget.context_size) * elem * layers * per_token / kMb;
                break;
            case KvMemoryBudget::Kind::Utilization:
                if (reserved_bytes) {
                    const float total_mb = static_cast<float>(memory.total(device)) / static_cast<float>(kMb);
                    const float reserved_mb =
                        static_cast<float>((*reserved_bytes / layer_devices.size()) / kMb);
                    value = float_to_mb(budget.utilization * total_mb - reserved_mb);
                } else {
                    const float t = static_cast<float>(memory.total(device)) / static_cast<float>(kMb);
                    const float a = static_cast<float>(memory.available(device)) / static_cast<float>(kMb);
                    value = float_to_mb(budget.utilization * t - (t - a));
                }
                break;
        }
        mb = std::min(mb, value);
    }
    if (main_device.is_metal()) {
        const std::uint64_t context = context_override.value_or(summary.max_seq_len());
        const std::uint64_t need = context * layers * elem * per_token / kMb;
        if (need < mb) {
            if (!silent) PV_INFO("Metal: capping KV cache from {} MB to {} MB ({} tokens).", mb, need, context);
            mb = need;
        }
    }
    const std::uint64_t elements = static_cast<std::uint64_t>((static_cast<unsigned __int128>(mb) * kMb) / elem);
    const std::uint64_t blocks = elements / block_size / layers / per_token;
    if (blocks == 0)
        base::fail(
            "Num GPU blocks is 0. This means there is not enough memory. Either reduce the memory amount/utilization/"
            "context size or disable PagedAttention.");
    if (!silent) {
        PV_INFO("Allocating {} MB for PagedAttention KV cache per GPU", mb);
        PV_INFO("PagedAttention KV cache type is {}", tensor::dtype_name(dtype));
        PV_INFO("Using PagedAttention with block size {} and {} GPU blocks: available context length is {} tokens",
                block_size, blocks, blocks * block_size);
    }
    return PagedCacheConfig{block_size, static_cast<std::size_t>(blocks), cache_type};
}

CacheEngine::CacheEngine(const PagedCacheConfig& config, const ShapeSummary& summary, tensor::DType model_dtype,
                         const tensor::Device& main_device, std::vector<std::optional<tensor::Device>> layer_devices)
    : mutex_(std::make_shared<std::mutex>()), layers_(std::make_shared<std::vector<LayerCache>>()) {
    const tensor::DType dtype = cache_dtype(config.cache_type, model_dtype);
    const CacheLayout layout = summary.cache_layout();
    const std::size_t n = std::min(summary.layer_count(), layer_devices.size());
    for (std::size_t i = 0; i < n; ++i) {
        const tensor::Device device = layer_devices[i].value_or(main_device);
        tensor::require_available(device);
        if (layout.kind == CacheLayout::Kind::Latent) {
            layers_->emplace_back(
                tensor::zeros({config.num_gpu_blocks, config.block_size, layout.latent_a}, dtype, device),
                tensor::zeros({config.num_gpu_blocks, config.block_size, layout.latent_b}, dtype, device));
            continue;
        }
        const std::size_t x = 16 / tensor::dtype_size(dtype);
        layers_->emplace_back(tensor::zeros({config.num_gpu_blocks, summary.kv_head_count(i), summary.key_head_dim(i) / x,
                                             config.block_size, x},
                                            dtype, device),
                              tensor::zeros({config.num_gpu_blocks, summary.kv_head_count(i),
                                             summary.value_head_dim(i), config.block_size},
                                            dtype, device));
    }
}

void paged_attention_unavailable() { base::fail("Paged attention requires the CUDA or Metal feature flags."); }

}  // namespace velto_nimbrel_core::paged_attention
