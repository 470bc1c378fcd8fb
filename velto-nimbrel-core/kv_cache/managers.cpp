#include "velto-nimbrel-core/kv_cache/managers.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/sequence.hpp"

namespace velto_nimbrel_core::kv_cache {

using tensor::Tensor;

namespace {

LayerCaches& list_of(Sequence& seq, bool for_draft) { return for_draft ? seq.normal_draft_cache() : seq.normal_cache(); }

KvCache* entry_at(LayerCaches& list, std::size_t l) {
    if (l >= list.size() || !list[l]) return nullptr;
    auto* cache = dynamic_cast<KvCache*>(list[l].get());
    if (!cache) base::panic("a sequence holds a layer cache of another kind than this engine's");
    return cache;
}

bool holds_data(const KvCache* c) { return c && !c->as_shared(); }

// The (keys, values) buffers of a Normal or Rotating layer.
std::pair<std::optional<Tensor>, std::optional<Tensor>> buffers(const KvCache& c) {
    if (const auto* n = c.as_normal()) return {n->k.data, n->v.data};
    if (const auto* r = c.as_rotating()) return {r->k.data, r->v.data};
    return {};
}

// A copy of `layer` whose halves hold `k` and `v` as their buffers.
KvCache with_buffers(const KvCache& layer, Tensor k, Tensor v) {
    KvCache out = layer;
    if (auto* n = out.as_normal()) {
        n->k.data = std::move(k);
        n->v.data = std::move(v);
    } else if (auto* r = out.as_rotating()) {
        r->k.data = std::move(k);
        r->v.data = std::move(v);
        r->k.last_result.reset();
        r->v.last_result.reset();
    }
    return out;
}

// The values of all halves join along the batch axis in batch order; one is copied.
Tensor join_rows(const std::vector<Tensor>& parts) {
    return parts.size() == 1 ? parts[0].copy() : tensor::cat(parts, 0).contiguous();
}

void put(LayerCaches& list, std::size_t l, KvCache cache) {
    if (list.size() <= l) list.resize(l + 1);
    list[l] = std::make_unique<KvCache>(std::move(cache));
}

std::size_t layer_count(Pipeline& p) { return p.metadata()->num_hidden_layers; }

}  // namespace

void normal_cache_clone_in(Pipeline& p, std::vector<Sequence*>& seqs, bool for_draft) {
    ModelCache& mc = concrete(p.cache());
    const std::size_t n_layers = layer_count(p);
    if (seqs.empty()) base::fail("kv-cache: copy-in of an empty batch");
    std::vector<KvCache> model_layers = mc.normal()->caches;

    std::vector<KvCache> next;
    next.reserve(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        std::vector<KvCache*> entries;
        for (Sequence* seq : seqs) entries.push_back(entry_at(list_of(*seq, for_draft), l));
        KvCache* first = entries[0];
        if (!holds_data(first)) {
            for (std::size_t i = 1; i < entries.size(); ++i)
                if (holds_data(entries[i]))
                    base::fail("kv-cache: sequence {} has a cache for layer {} that sequence {} lacks", seqs[i]->id(),
                               l, seqs[0]->id());
            if (first) {
                next.push_back(*first);
                continue;
            }
            if (l >= model_layers.size())
                base::fail("kv-cache: the model cache has {} layers, the batch needs layer {}", model_layers.size(), l);
            KvCache emptied = model_layers[l];
            emptied.reset();
            next.push_back(std::move(emptied));
            continue;
        }
        std::vector<Tensor> ks, vs;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const KvCache* e = entries[i];
            if (!holds_data(e) || e->kind() != first->kind() || e->current_seq_len() != first->current_seq_len())
                base::fail("kv-cache: the cache of sequence {} for layer {} does not line up with sequence {}'s",
                           seqs[i]->id(), l, seqs[0]->id());
            auto [k, v] = buffers(*e);
            if (!k || !v) base::fail("kv-cache: sequence {} has no buffer for layer {}", seqs[i]->id(), l);
            ks.push_back(*k);
            vs.push_back(*v);
        }
        next.push_back(with_buffers(*first, join_rows(ks), join_rows(vs)));
    }
    mc.normal()->caches = std::move(next);
}

void full_cache_clone_in(Pipeline& p, std::vector<Sequence*>& seqs) {
    FullCache& full = concrete(p.cache()).full();
    const auto meta = p.metadata();
    const std::size_t n_layers = meta->num_hidden_layers;
    if (seqs.empty()) base::fail("kv-cache: copy-in of an empty batch");
    {
        auto list = FullCache::lock(full.cache);
        copy_xlora_caches_in(n_layers, *list, seqs, FullCacheSelector::Own);
    }
    if (meta->is_xlora && !meta->no_kv_cache) {
        auto list = full.xlora_lock();
        copy_xlora_caches_in(n_layers, *list, seqs, FullCacheSelector::XLora);
    }
    if (meta->is_xlora) *full.scalings_lock() = seqs[0]->xlora_scalings();
}

void hybrid_cache_clone_in(Pipeline& p, std::vector<Sequence*>& seqs, bool for_draft) {
    LockedHybridCache locked = concrete(p.cache()).hybrid_cache();
    HybridCache& hc = *locked;

    // The batch's attention rows, checked before anything changes. Absent: nothing cached.
    std::vector<std::optional<std::pair<Tensor, Tensor>>> rows(hc.layers.size());
    std::vector<std::size_t> lengths(hc.layers.size(), 0);
    for (std::size_t l = 0; l < hc.layers.size(); ++l) {
        if (!std::holds_alternative<KvCache>(hc.layers[l])) continue;
        std::vector<KvCache*> entries;
        std::size_t with_data = 0;
        for (Sequence* seq : seqs) {
            entries.push_back(entry_at(list_of(*seq, for_draft), l));
            with_data += holds_data(entries.back()) ? 1 : 0;
        }
        if (with_data == 0) continue;
        const KvCache* first = entries[0];
        std::vector<Tensor> ks, vs;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const KvCache* e = entries[i];
            if (!holds_data(e) || e->current_seq_len() != first->current_seq_len())
                base::fail("kv-cache: the cache of sequence {} for layer {} does not line up with sequence {}'s",
                           seqs[i]->id(), l, seqs[0]->id());
            std::optional<Tensor> k = e->current_k(), v = e->current_v();
            if (!k || !v) base::fail("kv-cache: sequence {} has no buffer for layer {}", seqs[i]->id(), l);
            ks.push_back(*k);
            vs.push_back(*v);
        }
        if (std::get<KvCache>(hc.layers[l]).kind() != first->kind()) continue;
        rows[l] = std::make_pair(join_rows(ks), join_rows(vs));
        lengths[l] = first->current_seq_len();
    }

    if (const RecurrentStatePool* pool = hc.first_recurrent_pool()) {
        const tensor::Device device = pool->device;
        std::vector<Sequence*> given;
        for (Sequence* seq : seqs) {
            if (seq->recurrent_state_idx()) continue;
            if (const std::optional<std::size_t> slot = hc.allocate_slot()) {
                seq->set_recurrent_state_idx(*slot);
                given.push_back(seq);
                continue;
            }
            for (Sequence* back : given) {
                hc.free_slot(*back->recurrent_state_idx());
                back->set_recurrent_state_idx(std::nullopt);
            }
            hc.state_indices.reset();
            base::fail("Failed to allocate recurrent state slot for sequence {}, hybrid forward will fail for this batch.",
                       seq->id());
        }
        std::vector<std::uint32_t> slots;
        for (Sequence* seq : seqs) slots.push_back(static_cast<std::uint32_t>(*seq->recurrent_state_idx()));
        hc.state_indices = tensor::from_vector(slots, {slots.size()}, device);
    }

    for (std::size_t l = 0; l < hc.layers.size(); ++l) {
        auto* model_layer = std::get_if<KvCache>(&hc.layers[l]);
        if (!model_layer) continue;
        if (!rows[l]) {
            // Nothing cached for this batch: the previous batch's keys must not stay.
            model_layer->reset();
            continue;
        }
        const std::size_t len = lengths[l];
        *model_layer = with_buffers(*model_layer, rows[l]->first, rows[l]->second);
        if (auto* n = model_layer->as_normal()) {
            n->k.current_seq_len = n->k.capacity_seq_len = len;
            n->v.current_seq_len = n->v.capacity_seq_len = len;
        } else if (auto* r = model_layer->as_rotating()) {
            r->k.current_seq_len = r->k.capacity_seq_len = len;
            r->v.current_seq_len = r->v.capacity_seq_len = len;
        }
    }
}

void normal_cache_clone_out(Pipeline& p, std::vector<Sequence*>& seqs, bool for_draft) {
    ModelCache& mc = concrete(p.cache());
    const std::size_t n_layers = layer_count(p);
    auto guard = mc.normal();
    if (guard->caches.size() < n_layers)
        base::panicf("kv-cache: the model cache has {} layers, the model {}", guard->caches.size(), n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        const KvCache& layer = guard->caches[l];
        if (layer.as_shared()) {
            for (Sequence* seq : seqs) put(list_of(*seq, for_draft), l, layer);
            continue;
        }
        if (!layer.current_k()) continue;
        auto [k, v] = buffers(layer);
        if (!v) base::panicf("kv-cache: layer {} has keys but no values", l);
        // Views of the model's buffers: nothing is copied.
        const std::vector<Tensor> kparts = k->chunk(seqs.size(), 0);
        const std::vector<Tensor> vparts = v->chunk(seqs.size(), 0);
        if (kparts.size() != seqs.size() || vparts.size() != seqs.size())
            base::panicf("kv-cache: layer {} splits into {} parts for {} sequences", l, kparts.size(), seqs.size());
        for (std::size_t i = 0; i < seqs.size(); ++i)
            put(list_of(*seqs[i], for_draft), l, with_buffers(layer, kparts[i], vparts[i]));
    }
}

void full_cache_clone_out(Pipeline& p, std::vector<Sequence*>& seqs) {
    FullCache& full = concrete(p.cache()).full();
    const auto meta = p.metadata();
    const std::size_t n_layers = meta->num_hidden_layers;
    {
        auto list = FullCache::lock(full.cache);
        copy_xlora_caches_out(n_layers, *list, seqs, FullCacheSelector::Own);
    }
    if (meta->is_xlora && !meta->no_kv_cache) {
        auto list = full.xlora_lock();
        copy_xlora_caches_out(n_layers, *list, seqs, FullCacheSelector::XLora);
    }
    if (meta->is_xlora && !seqs.empty()) seqs[0]->xlora_scalings() = *full.scalings_lock();
}

void hybrid_cache_clone_out(Pipeline& p, std::vector<Sequence*>& seqs, bool for_draft) {
    LockedHybridCache locked = concrete(p.cache()).hybrid_cache();
    HybridCache& hc = *locked;
    for (std::size_t l = 0; l < hc.layers.size(); ++l) {
        const auto* layer = std::get_if<KvCache>(&hc.layers[l]);
        if (!layer) continue;
        std::optional<Tensor> k, v;
        try {
            k = layer->current_k();
            v = layer->current_v();
        } catch (const base::Error&) {
            continue;
        }
        if (!k || !v) continue;
        const std::vector<Tensor> kparts = k->chunk(seqs.size(), 0);
        const std::vector<Tensor> vparts = v->chunk(seqs.size(), 0);
        if (kparts.size() != seqs.size() || vparts.size() != seqs.size())
            base::panicf("kv-cache: layer {} splits into {} parts for {} sequences", l, kparts.size(), seqs.size());
        const std::size_t len = layer->current_seq_len();
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            LayerCaches& list = list_of(*seqs[i], for_draft);
            if (list.size() <= l) list.resize(l + 1);
            if (!list[l]) list[l] = std::make_unique<KvCache>(*layer);
            KvCache* e = entry_at(list, l);
            NormalLayer* n = e->as_normal();
            if (!n || !layer->as_normal()) continue;
            n->k.data = kparts[i].contiguous();
            n->v.data = vparts[i].contiguous();
            n->k.current_seq_len = n->k.capacity_seq_len = len;
            n->v.current_seq_len = n->v.capacity_seq_len = len;
        }
    }
}

void normal_cache_reset(Pipeline& p, std::vector<Sequence*>& seqs, bool use_preallocated) {
    ModelCache& mc = concrete(p.cache());
    bool all_preallocated = true;
    for (Sequence* seq : seqs) all_preallocated = all_preallocated && seq->preallocated_cache().has_value();
    if (!all_preallocated) {
        auto guard = mc.normal();
        for (KvCache& layer : guard->caches) layer.reset();
        return;
    }
    std::vector<KvCache> snapshot = mc.normal()->caches;
    std::vector<std::optional<tensor::Device>> devices(snapshot.size());
    if (const DeviceMapper* mapper = p.layer_mapper()) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            devices[i] = mapper->layer_device(i, false);
            // A topology shorter than the model: refused, never an out-of-range index.
            if (!devices[i]) base::fail("Internal bug, layer out of range!");
        }
    }
    auto guard = mc.normal();
    std::vector<KvCache>& layers = guard->caches;
    for (std::size_t i = 0; i < layers.size() && i < snapshot.size(); ++i) {
        if (!use_preallocated) {
            layers[i].reset();
            continue;
        }
        if (const RotatingLayer* r = snapshot[i].as_rotating()) {
            RotatingCache half;
            half.dim = r->k.dim;
            half.max_seq_len = r->k.max_seq_len;
            half.capacity_seq_len = r->k.capacity_seq_len;
            layers[i] = KvCache(RotatingLayer{half, half});
            continue;
        }
        const NormalLayer* normal = snapshot[i].as_normal();
        if (!normal) continue;
        std::vector<Tensor> ks, vs;
        for (Sequence* seq : seqs) {
            const KvPairs& pre = *seq->preallocated_cache();
            if (i >= pre.size() || !pre[i]) break;
            Tensor k = pre[i]->first, v = pre[i]->second;
            if (devices[i]) {
                try {
                    k = k.to_device(*devices[i]);
                    v = v.to_device(*devices[i]);
                } catch (const base::Error& e) {
                    base::panicf("Could not prepare cache: {}", e.what());
                }
            }
            ks.push_back(std::move(k));
            vs.push_back(std::move(v));
        }
        if (ks.size() != seqs.size()) {
            layers[i].reset();
            continue;
        }
        const Tensor K = ks.size() == 1 ? ks[0] : tensor::cat(ks, 0);
        const Tensor V = vs.size() == 1 ? vs[0] : tensor::cat(vs, 0);
        SingleCache k_half;
        k_half.dim = normal->k.dim;
        k_half.current_seq_len = 0;
        k_half.capacity_seq_len = K.dim(static_cast<int>(normal->k.dim));
        k_half.max_seq_len = normal->k.max_seq_len;
        SingleCache v_half = k_half;
        k_half.data = tensor::zeros_like(K);
        v_half.data = tensor::zeros_like(V);
        layers[i] = KvCache(NormalLayer{std::move(k_half), std::move(v_half)});
    }
}

void full_cache_reset(Pipeline& p, bool for_draft) {
    FullCache& full = concrete(p.cache()).full();
    const KvPairs empty(layer_count(p));
    *FullCache::lock(full.cache) = empty;
    if (for_draft) *FullCache::lock(full.draft_cache) = empty;
    if (full.xlora_cache) *full.xlora_lock() = empty;
}

void hybrid_cache_reset(Pipeline& p, std::vector<Sequence*>& seqs, bool for_draft) {
    for (Sequence* seq : seqs) {
        LayerCaches& list = list_of(*seq, for_draft);
        for (std::size_t l = 0; l < list.size(); ++l)
            if (KvCache* e = entry_at(list, l)) e->reset();
    }
    LockedHybridCache locked = concrete(p.cache()).hybrid_cache();
    HybridCache& hc = *locked;
    hc.reset_layers();
    const RecurrentStatePool* pool = hc.first_recurrent_pool();
    if (!pool) return;
    std::vector<std::uint32_t> slots;
    for (Sequence* seq : seqs) {
        if (!seq->recurrent_state_idx()) return;
        slots.push_back(static_cast<std::uint32_t>(*seq->recurrent_state_idx()));
    }
    try {
        hc.set_state_indices(tensor::from_vector(slots, {slots.size()}, pool->device));
    } catch (const base::Error&) {
        // the previous indices stay
    }
}

void clone_in(Pipeline& p, std::vector<Sequence*>& seqs) {
    switch (p.cache().kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: normal_cache_clone_in(p, seqs, false); return;
        case velto_nimbrel_core::ModelCache::Kind::Full: full_cache_clone_in(p, seqs); return;
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: hybrid_cache_clone_in(p, seqs, false); return;
    }
}

void clone_out(Pipeline& p, std::vector<Sequence*>& seqs) {
    switch (p.cache().kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: normal_cache_clone_out(p, seqs, false); return;
        case velto_nimbrel_core::ModelCache::Kind::Full: full_cache_clone_out(p, seqs); return;
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: hybrid_cache_clone_out(p, seqs, false); return;
    }
}

void reset(Pipeline& p, std::vector<Sequence*>& seqs, bool with_request_state, bool for_draft, bool use_preallocated) {
    switch (p.cache().kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: normal_cache_reset(p, seqs, use_preallocated); break;
        case velto_nimbrel_core::ModelCache::Kind::Full: full_cache_reset(p, for_draft); break;
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: hybrid_cache_reset(p, seqs, for_draft); break;
    }
    if (with_request_state) p.reset_request_state();
}

}  // namespace velto_nimbrel_core::kv_cache
