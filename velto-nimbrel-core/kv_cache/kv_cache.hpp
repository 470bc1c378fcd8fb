#pragma once
// One attention layer's cache and the model's list of them.
//
//   auto cache = NormalCache::new_sliding(32, 131072, 4096);   // shared, mutex-guarded
//   {
//       auto layers = cache->lock();                           // held across the layer loop
//       auto [k, v] = layers->caches[i].append(new_k, new_v);  // what attention uses
//   }
//
// A failed operation leaves the layer as it was: its key and value halves
// always have equal lengths.

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/kv_cache/single_cache.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::kv_cache {

// A layer that reads the cache of an earlier layer.
struct SharedLayer {
    std::size_t owner_layer = 0;
};
struct NormalLayer {
    SingleCache k, v;
};
struct RotatingLayer {
    RotatingCache k, v;
};

// The engine's per-layer cache: growing (Normal), sliding-window (Rotating)
// or shared with an earlier layer (the engine's Kind::Empty). Copies share
// buffers; `clone` copies the data.
class KvCache final : public velto_nimbrel_core::KvCache {
public:
    using Layer = std::variant<NormalLayer, RotatingLayer, SharedLayer>;

    explicit KvCache(Layer layer) : layer_(std::move(layer)) {}
    static KvCache normal(std::size_t max_seq_len) { return KvCache(NormalLayer{{2, max_seq_len}, {2, max_seq_len}}); }
    static KvCache rotating(std::size_t window) { return KvCache(RotatingLayer{{2, window}, {2, window}}); }
    static KvCache shared(std::size_t owner_layer) { return KvCache(SharedLayer{owner_layer}); }

    const Layer& layer() const { return layer_; }
    Layer& layer() { return layer_; }
    NormalLayer* as_normal() { return std::get_if<NormalLayer>(&layer_); }
    const NormalLayer* as_normal() const { return std::get_if<NormalLayer>(&layer_); }
    RotatingLayer* as_rotating() { return std::get_if<RotatingLayer>(&layer_); }
    const RotatingLayer* as_rotating() const { return std::get_if<RotatingLayer>(&layer_); }
    const SharedLayer* as_shared() const { return std::get_if<SharedLayer>(&layer_); }

    // Appends the step's keys and values; returns (all keys, all values) for attention.
    std::pair<tensor::Tensor, tensor::Tensor> append(const tensor::Tensor& k, const tensor::Tensor& v);
    void reset();
    // Moves the valid length (a roll-back); the buffers are not touched.
    void set_len(std::size_t len) override;
    void check_len(std::size_t len) const override;
    // Normal: the valid positions; Rotating: the last append's result; Shared: none.
    std::optional<tensor::Tensor> k() const;
    std::optional<tensor::Tensor> v() const;
    // The buffers' valid positions (the whole window once it is full).
    std::optional<tensor::Tensor> current_k() const;
    std::optional<tensor::Tensor> current_v() const;

    Kind kind() const override;
    std::optional<tensor::Tensor> key_data() const override { return current_k(); }
    std::size_t current_seq_len() const override;
    std::size_t capacity_seq_len() const override;
    std::unique_ptr<velto_nimbrel_core::KvCache> clone() const override;

private:
    Layer layer_;
};

// How one layer of `NormalCache::from_layer_types` caches.
struct LayerCacheKind {
    enum class Tag { FullAttention, SlidingAttention, Shared };
    Tag tag = Tag::FullAttention;
    // FullAttention: the layer's maximum length; SlidingAttention: the
    // window; Shared: the layer whose cache it reads.
    std::size_t value = 0;
};

struct NormalCache;
using SharedNormalCache = std::shared_ptr<runtime::Mutex<NormalCache>>;

struct NormalCache {
    std::vector<KvCache> caches;

    static SharedNormalCache new_(std::size_t n_layers, std::size_t max_seq_len);
    // With a window every layer slides over it; without, as `new_`.
    static SharedNormalCache new_sliding(std::size_t n_layers, std::size_t max_seq_len,
                                         std::optional<std::size_t> sliding_window);
    static SharedNormalCache from_layer_types(std::vector<LayerCacheKind> kinds);
};

}  // namespace velto_nimbrel_core::kv_cache
