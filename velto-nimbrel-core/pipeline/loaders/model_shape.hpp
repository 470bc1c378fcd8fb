#pragma once
// The attention geometry of a model as the loaders read it from its
// configuration: what the device-map planner and the paged cache sizing use.
//
//   auto shape = std::make_unique<ModelShape>(ModelShapeRecord{.max_seq_len = 4096, .num_layers = 32, ...});

#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

struct ModelShapeRecord {
    std::optional<std::size_t> sliding_window = std::nullopt;
    // Present: a layer's per-token cache holds the sum of the two widths
    // instead of full key and value heads.
    std::optional<std::pair<std::size_t, std::size_t>> latent_kv_dims = std::nullopt;
    std::size_t max_seq_len = 0;
    std::size_t num_layers = 0;
    std::size_t hidden_size = 0;
    std::size_t kv_head_count = 0;
    std::size_t attn_head_count = 0;
    std::size_t key_width = 0;
    std::size_t value_width = 0;
};

class ModelShape final : public paged_attention::ShapeSummary {
public:
    explicit ModelShape(ModelShapeRecord record) : r_(record) {}
    const ModelShapeRecord& record() const { return r_; }
    std::optional<std::size_t> sliding_window() const { return r_.sliding_window; }

    std::size_t max_seq_len() const override { return r_.max_seq_len; }
    std::size_t layer_count() const override { return r_.num_layers; }
    std::size_t hidden_size() const override { return r_.hidden_size; }
    std::size_t num_kv_heads() const override { return r_.kv_head_count; }
    std::size_t num_attn_heads() const override { return r_.attn_head_count; }
    std::size_t k_head_dim() const override { return r_.key_width; }
    std::size_t v_head_dim() const override { return r_.value_width; }
    paged_attention::CacheLayout cache_layout() const override {
        if (!r_.latent_kv_dims) return {};
        return {paged_attention::CacheLayout::Kind::Latent, r_.latent_kv_dims->first, r_.latent_kv_dims->second};
    }
    // The latent widths' sum, else 2 x KV heads x the wider head.
    std::size_t cache_elements_per_token() const override {
        if (r_.latent_kv_dims) return r_.latent_kv_dims->first + r_.latent_kv_dims->second;
        return 2 * r_.kv_head_count * std::max(r_.key_width, r_.value_width);
    }

private:
    ModelShapeRecord r_;
};

// A model whose layers differ in attention geometry: per-layer lists, the
// uniform fields standing in past a list's end.
struct LayerwiseShapeLists {
    std::vector<std::size_t> kv_head_count;
    std::vector<std::size_t> key_width;
    std::vector<std::size_t> value_width;
    std::vector<bool> owns_kv_cache;  // false: the layer reuses an earlier layer's cache
};

class LayerwiseModelShape final : public paged_attention::ShapeSummary {
public:
    LayerwiseModelShape(ModelShapeRecord record, LayerwiseShapeLists lists) : r_(record), l_(std::move(lists)) {}
    const ModelShapeRecord& record() const { return r_; }
    std::optional<std::size_t> sliding_window() const { return r_.sliding_window; }

    std::size_t max_seq_len() const override { return r_.max_seq_len; }
    std::size_t layer_count() const override { return r_.num_layers; }
    std::size_t hidden_size() const override { return r_.hidden_size; }
    std::size_t num_kv_heads() const override { return r_.kv_head_count; }
    std::size_t num_attn_heads() const override { return r_.attn_head_count; }
    std::size_t k_head_dim() const override { return r_.key_width; }
    std::size_t v_head_dim() const override { return r_.value_width; }
    std::size_t kv_head_count(std::size_t layer) const override { return at(l_.kv_head_count, layer, r_.kv_head_count); }
    std::size_t key_head_dim(std::size_t layer) const override { return at(l_.key_width, layer, r_.key_width); }
    std::size_t value_head_dim(std::size_t layer) const override { return at(l_.value_width, layer, r_.value_width); }
    bool layer_owns_kv_cache(std::size_t layer) const override {
        return layer < l_.owns_kv_cache.size() ? l_.owns_kv_cache[layer] : true;
    }
    paged_attention::CacheLayout cache_layout() const override {
        if (!r_.latent_kv_dims) return {};
        return {paged_attention::CacheLayout::Kind::Latent, r_.latent_kv_dims->first, r_.latent_kv_dims->second};
    }
    // The average over the layers of (key + value width) x KV heads; 0 without layers.
    std::size_t cache_elements_per_token() const override {
        if (r_.num_layers == 0) return 0;
        std::size_t sum = 0;
        for (std::size_t i = 0; i < r_.num_layers; ++i)
            sum += (key_head_dim(i) + value_head_dim(i)) * kv_head_count(i);
        return sum / r_.num_layers;
    }

private:
    static std::size_t at(const std::vector<std::size_t>& list, std::size_t i, std::size_t uniform) {
        return i < list.size() ? list[i] : uniform;
    }

    ModelShapeRecord r_;
    LayerwiseShapeLists l_;
};

}  // namespace velto_nimbrel_core
