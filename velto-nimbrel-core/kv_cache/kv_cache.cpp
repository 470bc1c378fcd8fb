#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::kv_cache {

using tensor::Tensor;

namespace {

template <typename Half>
Half deep_copy(Half half) {
    if (half.data) half.data = half.data->copy();
    return half;
}

void check_normal_len(const SingleCache& half, std::size_t len) {
    if (len > half.capacity_seq_len)
        base::fail("kv-cache: requested length ({}) exceeds current capacity ({})", len, half.capacity_seq_len);
}

}  // namespace

std::pair<Tensor, Tensor> KvCache::append(const Tensor& k, const Tensor& v) {
    const Tensor kc = k.contiguous();
    const Tensor vc = v.contiguous();
    if (auto* n = as_normal()) {
        // Both halves change together or not at all.
        NormalLayer next = *n;
        next.k.append(kc);
        next.v.append(vc);
        *n = std::move(next);
        return {*n->k.current_data(), *n->v.current_data()};
    }
    if (auto* r = as_rotating()) {
        RotatingLayer next = *r;
        Tensor keys = next.k.append(kc);
        Tensor values = next.v.append(vc);
        *r = std::move(next);
        return {std::move(keys), std::move(values)};
    }
    base::fail("attempted to append KV data to shared cache owned by layer {}", as_shared()->owner_layer);
}

void KvCache::reset() {
    if (auto* n = as_normal()) {
        n->k.reset();
        n->v.reset();
    } else if (auto* r = as_rotating()) {
        r->k.reset();
        r->v.reset();
    }
}

void KvCache::check_len(std::size_t len) const {
    if (const auto* n = as_normal()) {
        check_normal_len(n->k, len);
        check_normal_len(n->v, len);
    } else if (const auto* r = as_rotating()) {
        r->k.check_set_len(len);
        r->v.check_set_len(len);
    }
}

void KvCache::set_len(std::size_t len) {
    // Checked for both halves first, so that a refusal changes neither.
    check_len(len);
    if (auto* n = as_normal()) {
        n->k.current_seq_len = len;
        n->v.current_seq_len = len;
    } else if (auto* r = as_rotating()) {
        for (RotatingCache* half : {&r->k, &r->v}) {
            half->current_seq_len = len;
            half->last_result.reset();
        }
    }
}

std::optional<Tensor> KvCache::k() const {
    if (const auto* n = as_normal()) return n->k.current_data();
    if (const auto* r = as_rotating()) return r->k.last_result;
    return std::nullopt;
}

std::optional<Tensor> KvCache::v() const {
    if (const auto* n = as_normal()) return n->v.current_data();
    if (const auto* r = as_rotating()) return r->v.last_result;
    return std::nullopt;
}

std::optional<Tensor> KvCache::current_k() const {
    if (const auto* n = as_normal()) return n->k.current_data();
    if (const auto* r = as_rotating()) return r->k.current_data();
    return std::nullopt;
}

std::optional<Tensor> KvCache::current_v() const {
    if (const auto* n = as_normal()) return n->v.current_data();
    if (const auto* r = as_rotating()) return r->v.current_data();
    return std::nullopt;
}

KvCache::Kind KvCache::kind() const {
    if (as_normal()) return Kind::Normal;
    if (as_rotating()) return Kind::Rotating;
    return Kind::Empty;
}

std::size_t KvCache::current_seq_len() const {
    if (const auto* n = as_normal()) return n->k.current_seq_len;
    if (const auto* r = as_rotating()) return r->k.current_seq_len;
    return 0;
}

std::size_t KvCache::capacity_seq_len() const {
    if (const auto* n = as_normal()) return n->k.capacity_seq_len;
    if (const auto* r = as_rotating()) return r->k.capacity_seq_len;
    return 0;
}

std::unique_ptr<velto_nimbrel_core::KvCache> KvCache::clone() const {
    if (const auto* n = as_normal()) return std::make_unique<KvCache>(NormalLayer{deep_copy(n->k), deep_copy(n->v)});
    if (const auto* r = as_rotating()) {
        RotatingLayer copy{deep_copy(r->k), deep_copy(r->v)};
        copy.k.last_result.reset();
        copy.v.last_result.reset();
        return std::make_unique<KvCache>(std::move(copy));
    }
    return std::make_unique<KvCache>(*this);
}

SharedNormalCache NormalCache::new_(std::size_t n_layers, std::size_t max_seq_len) {
    return std::make_shared<runtime::Mutex<NormalCache>>(
        NormalCache{std::vector<KvCache>(n_layers, KvCache::normal(max_seq_len))});
}

SharedNormalCache NormalCache::new_sliding(std::size_t n_layers, std::size_t max_seq_len,
                                           std::optional<std::size_t> sliding_window) {
    if (!sliding_window) return new_(n_layers, max_seq_len);
    return std::make_shared<runtime::Mutex<NormalCache>>(
        NormalCache{std::vector<KvCache>(n_layers, KvCache::rotating(*sliding_window))});
}

SharedNormalCache NormalCache::from_layer_types(std::vector<LayerCacheKind> kinds) {
    NormalCache cache;
    cache.caches.reserve(kinds.size());
    for (const LayerCacheKind& kind : kinds) {
        switch (kind.tag) {
            case LayerCacheKind::Tag::FullAttention: cache.caches.push_back(KvCache::normal(kind.value)); break;
            case LayerCacheKind::Tag::SlidingAttention: cache.caches.push_back(KvCache::rotating(kind.value)); break;
            case LayerCacheKind::Tag::Shared: cache.caches.push_back(KvCache::shared(kind.value)); break;
        }
    }
    return std::make_shared<runtime::Mutex<NormalCache>>(std::move(cache));
}

}  // namespace velto_nimbrel_core::kv_cache
