#pragma once
// What the engine needs of the model's KV caches: the per-layer caches that
// sequences keep between steps, and the model's cache holder with the
// recurrent-state slots of hybrid models. The KV cache managers implement
// these interfaces.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velto_nimbrel_core {

// One layer's KV cache of the normal cache manager.
class KvCache {
public:
    enum class Kind { Normal, Rotating, Empty };

    virtual ~KvCache() = default;
    virtual Kind kind() const = 0;
    // The key part's data: absent before the first append. For the rotating
    // kind the whole window once full, else its first current-length positions.
    virtual std::optional<tensor::Tensor> key_data() const = 0;
    virtual std::size_t current_seq_len() const = 0;
    virtual std::size_t capacity_seq_len() const = 0;
    // Succeeds, changing nothing, when both parts can be set to `len`; throws
    // base::Error ("kv-cache: requested length (L) exceeds current capacity (C)").
    virtual void check_len(std::size_t len) const = 0;
    virtual void set_len(std::size_t len) = 0;
    // A cache of the same kind, lengths, capacity and contents. Appending to
    // one never changes the data of the other.
    virtual std::unique_ptr<KvCache> clone() const = 0;
};

// One entry per model layer; an empty pointer is a layer without a cache.
using LayerCaches = std::vector<std::unique_ptr<KvCache>>;
LayerCaches clone_layer_caches(const LayerCaches& caches);

// A layer's cached keys and values as a pair of tensors.
using KvPair = std::pair<tensor::Tensor, tensor::Tensor>;
using KvPairs = std::vector<std::optional<KvPair>>;

// The recurrent state of one sequence slot of a hybrid model: one record
// (its tensors) per recurrent layer. Copying copies tensor handles.
struct RecurrentStateSnapshot {
    std::vector<std::vector<tensor::Tensor>> layers;
    bool empty() const { return layers.empty(); }
};

// The recurrent-state pool of a hybrid model.
class HybridCache {
public:
    virtual ~HybridCache() = default;
    // Throw base::Error on failure.
    virtual RecurrentStateSnapshot snapshot_slot_state(std::size_t slot) const = 0;
    virtual void restore_slot_state(std::size_t slot, const RecurrentStateSnapshot& snapshot) = 0;
    // Marks the slot free in every recurrent layer.
    virtual void release_slot(std::size_t slot) = 0;
    virtual std::optional<std::size_t> allocate_slot() = 0;
    // The device of the first recurrent layer's state; none when every layer is attention.
    virtual std::optional<tensor::Device> first_recurrent_device() const = 0;
    // The batch's slot indices (u32, one per sequence) read by the linear-attention layers.
    virtual std::optional<tensor::Tensor> recurrent_state_indices() const = 0;
    // Stores `indices` as the batch's slot indices, releasing the previous tensor.
    virtual void replace_stored_tensor(tensor::Tensor indices) = 0;
    // The current length of the first attention layer's KV cache; 0 when that
    // cache is neither normal nor rotating, or when every layer is recurrent.
    virtual std::size_t past_kv_len() const = 0;
};

// The hybrid cache with its lock held.
class HybridCacheGuard {
public:
    HybridCacheGuard(std::unique_lock<std::mutex> lock, HybridCache& cache) : lock_(std::move(lock)), cache_(&cache) {}
    HybridCache& operator*() const { return *cache_; }
    HybridCache* operator->() const { return cache_; }

private:
    std::unique_lock<std::mutex> lock_;
    HybridCache* cache_;
};

// The model's cache holder.
class ModelCache {
public:
    enum class Kind { Normal, Full, Hybrid };
    virtual ~ModelCache() = default;
    virtual Kind kind() const = 0;
    // Locks and returns the hybrid cache; only for Kind::Hybrid (callers test first).
    virtual HybridCacheGuard hybrid() = 0;
    // Normal kind: one note per layer, true for a plain (non-rotating) cache.
    // Empty for the other kinds.
    virtual std::vector<bool> plain_layers() { return {}; }
};

}  // namespace velto_nimbrel_core
