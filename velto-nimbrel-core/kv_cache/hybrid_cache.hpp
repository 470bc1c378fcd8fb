#pragma once
// The cache of hybrid models: attention layers keep a growing KV cache,
// recurrent layers a pool of per-sequence state slots (one slot index per
// sequence, the same in every recurrent layer).
//
//   SharedHybridCache cache = new_shared_hybrid_cache(config, DType::F32, Device::cpu());
//   std::unique_lock lock(cache->mutex);
//   std::optional<std::size_t> slot = cache->cache.allocate_slot();

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::kv_cache {

struct HybridCacheConfig {
    // 0: attention, anything else: recurrent.
    std::vector<std::uint8_t> layer_types;
    std::vector<std::size_t> recurrent_state_shape;
    std::size_t conv_dim = 0;
    std::size_t conv_width = 0;
    std::size_t max_seq_len = 0;
};

// One slot's saved state in one recurrent layer.
struct RecurrentSlotState {
    tensor::Tensor conv_state;       // [1, conv_dim, conv_width]
    tensor::Tensor recurrent_state;  // [1, recurrent_state_shape...]
    std::size_t seqlen_offset = 0;
};

class RecurrentStatePool {
public:
    // Four zeroed slots; slot 0 is taken first.
    RecurrentStatePool(std::size_t conv_dim, std::size_t conv_width, std::vector<std::size_t> recurrent_state_shape,
                       tensor::DType dtype, tensor::Device device);

    // A free slot, zeroed; the pool doubles when none is free. None when growing fails.
    std::optional<std::size_t> allocate_slot();
    // Panics for a slot beyond the pool.
    void free_slot(std::size_t slot);
    void reset_slot(std::size_t slot);
    // Rows k of `rows` become rows indices[k] (U32) of the state, in place.
    void write_conv_state_rows(const tensor::Tensor& indices, const tensor::Tensor& rows);
    void write_recurrent_state_rows(const tensor::Tensor& indices, const tensor::Tensor& rows);
    // Zero states, every slot free; the capacity stays.
    void reset();

    RecurrentSlotState snapshot(std::size_t slot) const;
    void restore(std::size_t slot, const RecurrentSlotState& state);

    std::vector<std::size_t> seqlen_offsets;
    std::vector<std::size_t> free_slots;
    std::vector<std::size_t> recurrent_state_shape;
    tensor::Tensor conv_state;
    tensor::Tensor recurrent_state;
    std::size_t capacity = 4;
    std::size_t conv_dim = 0;
    std::size_t conv_width = 0;
    tensor::Device device;
    tensor::DType dtype = tensor::DType::F32;

private:
    tensor::Tensor zero_conv(std::size_t rows) const;
    tensor::Tensor zero_recurrent(std::size_t rows) const;
};

using HybridLayerCache = std::variant<KvCache, RecurrentStatePool>;

class HybridCache final : public velto_nimbrel_core::HybridCache {
public:
    HybridCache(HybridCacheConfig config, tensor::DType dtype, tensor::Device device);

    std::vector<HybridLayerCache> layers;
    HybridCacheConfig config;
    std::optional<tensor::Tensor> state_indices;

    // The same slot in every recurrent layer, or none (rolled back).
    std::optional<std::size_t> allocate_slot() override;
    void free_slot(std::size_t slot);
    void release_slot(std::size_t slot) override { free_slot(slot); }
    std::vector<RecurrentSlotState> snapshot_slot_states(std::size_t slot) const;
    // Pairs the recurrent layers with the list in order; extra entries or layers are left out.
    void restore_slot_states(std::size_t slot, const std::vector<RecurrentSlotState>& states);
    void set_state_indices(tensor::Tensor indices) { state_indices = std::move(indices); }
    // Every attention layer, in order; stops at the first refusal.
    void set_len(std::size_t len);
    // Empties attention layers and pools; a failed pool reset is skipped.
    void reset_layers();
    RecurrentStatePool* first_recurrent_pool();

    // The engine's view: a snapshot is per recurrent layer [conv row, recurrent row, offset (I64 [1])].
    RecurrentStateSnapshot snapshot_slot_state(std::size_t slot) const override;
    void restore_slot_state(std::size_t slot, const RecurrentStateSnapshot& snapshot) override;
    std::optional<tensor::Device> first_recurrent_device() const override;
    std::optional<tensor::Tensor> recurrent_state_indices() const override { return state_indices; }
    void replace_stored_tensor(tensor::Tensor indices) override { set_state_indices(std::move(indices)); }
    std::size_t past_kv_len() const override;
};

struct HybridCacheCell {
    template <typename... Args>
    explicit HybridCacheCell(Args&&... args) : cache(std::forward<Args>(args)...) {}
    std::mutex mutex;
    HybridCache cache;
};
using SharedHybridCache = std::shared_ptr<HybridCacheCell>;

inline SharedHybridCache new_shared_hybrid_cache(HybridCacheConfig config, tensor::DType dtype, tensor::Device device) {
    return std::make_shared<HybridCacheCell>(std::move(config), dtype, device);
}

}  // namespace velto_nimbrel_core::kv_cache
