#pragma once
// Sizing the paged KV cache from a memory budget, allocating its per-layer
// tensors, and the paged-attention layer, which this build does not have.

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/paged_attention/cache_config.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::paged_attention {

struct KvMemoryBudget {
    enum class Kind : std::uint8_t { Megabytes, Utilization, ContextSize };
    Kind kind = Kind::Utilization;
    std::size_t megabytes = 0;
    float utilization = 0.9f;
    std::size_t context_size = 0;

    static KvMemoryBudget mbs(std::size_t m) { return {Kind::Megabytes, m, 0.0f, 0}; }
    static KvMemoryBudget fraction(float u) { return {Kind::Utilization, 0, u, 0}; }
    static KvMemoryBudget context(std::size_t c) { return {Kind::ContextSize, 0, 0.0f, c}; }
};

struct CacheLayout {
    enum class Kind : std::uint8_t { Standard, Latent };
    Kind kind = Kind::Standard;
    std::size_t latent_a = 0;  // Latent: the two per-token widths
    std::size_t latent_b = 0;
};

// The model's configuration summary (the operations sizing and the cache
// engine use).
class ShapeSummary {
public:
    virtual ~ShapeSummary() = default;
    virtual std::size_t max_seq_len() const = 0;
    virtual std::size_t layer_count() const = 0;
    virtual std::size_t hidden_size() const = 0;
    virtual std::size_t num_kv_heads() const = 0;
    virtual std::size_t num_attn_heads() const = 0;
    virtual std::size_t k_head_dim() const = 0;
    virtual std::size_t v_head_dim() const = 0;
    virtual std::size_t kv_head_count(std::size_t layer) const { (void)layer; return num_kv_heads(); }
    virtual std::size_t key_head_dim(std::size_t layer) const { (void)layer; return k_head_dim(); }
    virtual std::size_t value_head_dim(std::size_t layer) const { (void)layer; return v_head_dim(); }
    virtual bool is_attention_free() const { return false; }
    // False for a layer that reuses the key/value cache of an earlier layer.
    virtual bool layer_owns_kv_cache(std::size_t layer) const { (void)layer; return true; }
    virtual CacheLayout cache_layout() const { return {}; }
    // KV cache elements one token needs in one layer.
    virtual std::size_t cache_elements_per_token() const = 0;
};

// Total and available memory of a device in bytes; throws base::Error.
struct MemoryQuery {
    std::function<std::uint64_t(const tensor::Device&)> total;
    std::function<std::uint64_t(const tensor::Device&)> available;
    // The machine's physical memory for the processor, an error for other devices.
    static MemoryQuery system();
};

// Throws base::Error ("Block size must be in [8, 16, 32], got 64",
// "Num GPU blocks is 0. ...", a failed memory query).
PagedCacheConfig calculate_paged_cache_config(const KvMemoryBudget& budget, std::optional<std::size_t> block_size,
                                              tensor::DType model_dtype, PagedCacheType cache_type,
                                              const ShapeSummary& summary, const tensor::Device& main_device,
                                              const std::vector<std::optional<tensor::Device>>& layer_devices,
                                              bool silent, std::optional<std::size_t> reserved_bytes,
                                              std::optional<std::size_t> context_override,
                                              const MemoryQuery& memory = MemoryQuery::system());

class CacheEngine {
public:
    using LayerCache = std::pair<tensor::Tensor, tensor::Tensor>;

    // Throws base::Error when a tensor cannot be allocated on its device.
    CacheEngine(const PagedCacheConfig& config, const ShapeSummary& summary, tensor::DType model_dtype,
                const tensor::Device& main_device, std::vector<std::optional<tensor::Device>> layer_devices);

    std::shared_ptr<std::mutex> mutex() const { return mutex_; }
    const std::vector<LayerCache>& layer_caches() const { return *layers_; }

private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::vector<LayerCache>> layers_;
};

// The cache element type: F8E4M3 for that cache type, else the model's.
tensor::DType cache_dtype(PagedCacheType cache_type, tensor::DType model_dtype);

// Every use of paged attention fails in this build with
// "Paged attention requires the CUDA or Metal feature flags."
[[noreturn]] void paged_attention_unavailable();

}  // namespace velto_nimbrel_core::paged_attention
