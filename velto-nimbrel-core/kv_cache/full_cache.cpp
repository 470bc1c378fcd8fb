#include "velto-nimbrel-core/kv_cache/full_cache.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <thread>

namespace velto_nimbrel_core::kv_cache {

using tensor::Tensor;

namespace {

template <typename T>
typename runtime::Mutex<T>::Guard spin_lock(runtime::Mutex<T>& m) {
    for (;;) {
        if (auto guard = m.try_lock()) return std::move(*guard);
        std::this_thread::yield();
    }
}

FullCacheList absent_entries(std::size_t n) { return std::make_shared<runtime::Mutex<KvPairs>>(KvPairs(n)); }

KvPairs& selected(Sequence& seq, FullCacheSelector selector) {
    switch (selector) {
        case FullCacheSelector::Own: return seq.cache();
        case FullCacheSelector::Draft: return seq.draft_cache();
        case FullCacheSelector::XLora: break;
    }
    if (!seq.xlora_cache()) base::panic("No X-LoRA cache.");
    return *seq.xlora_cache();
}

}  // namespace

FullCache::FullCache(std::size_t n_layers, bool is_xlora)
    : cache(absent_entries(n_layers)), draft_cache(absent_entries(n_layers)) {
    if (!is_xlora) return;
    xlora_cache = absent_entries(n_layers);
    scalings_cache = std::make_shared<runtime::Mutex<std::optional<Tensor>>>();
}

runtime::Mutex<KvPairs>::Guard FullCache::lock(const FullCacheList& list) { return spin_lock(*list); }

runtime::Mutex<KvPairs>::Guard FullCache::xlora_lock() const {
    if (!xlora_cache) base::panic("No X-LoRA cache.");
    return spin_lock(*xlora_cache);
}

runtime::Mutex<std::optional<Tensor>>::Guard FullCache::scalings_lock() const {
    if (!scalings_cache) base::panic("No X-LoRA scalings cache.");
    return spin_lock(*scalings_cache);
}

KvPair FullCache::update_kv(std::optional<KvPair>& entry, const Tensor& k, const Tensor& v) {
    KvPair joined = entry ? KvPair{tensor::cat({entry->first, k}, 2).contiguous(), tensor::cat({entry->second, v}, 2).contiguous()}
                          : KvPair{k, v};
    entry = joined;
    return {joined.first.contiguous(), joined.second.contiguous()};
}

std::tuple<Tensor, Tensor, std::optional<Tensor>> FullCache::update_kv_sliding(
    std::optional<KvPair>& entry, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
    std::optional<std::size_t> sliding_window) {
    std::optional<Tensor> out_mask = mask;
    if (!entry) {
        entry = KvPair{k, v};
        return {k.contiguous(), v.contiguous(), out_mask};
    }
    Tensor prev_k = entry->first;
    Tensor prev_v = entry->second;
    if (sliding_window) {
        const std::size_t window = *sliding_window;
        const std::size_t len = prev_k.dim(2);
        if (len > window) {
            const std::size_t keep = window - 1;
            prev_k = prev_k.narrow(2, len - keep, keep);
            prev_v = prev_v.narrow(2, len - keep, keep);
            if (out_mask) {
                const std::size_t cols = out_mask->dim(1);
                const Tensor cut = out_mask->narrow(1, cols - keep, keep);
                std::vector<std::size_t> dims = cut.dims();
                dims.back() = 1;
                out_mask = tensor::cat({cut, tensor::ones(tensor::Shape(dims), cut.dtype(), cut.device())}, -1);
            }
        }
    }
    Tensor keys = tensor::cat({prev_k, k}, 2).contiguous();
    Tensor values = tensor::cat({prev_v, v}, 2).contiguous();
    entry = KvPair{keys, values};
    return {keys, values, out_mask};
}

void copy_xlora_caches_in(std::size_t n_layers, KvPairs& model_list, const std::vector<Sequence*>& seqs,
                          FullCacheSelector selector) {
    if (seqs.empty()) base::fail("kv-cache: copy-in of an empty batch");
    KvPairs next(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        std::vector<Tensor> ks, vs;
        for (Sequence* seq : seqs) {
            const KvPairs& list = selected(*seq, selector);
            if (l < list.size() && list[l]) {
                ks.push_back(list[l]->first);
                vs.push_back(list[l]->second);
            }
        }
        if (ks.empty()) continue;
        // A sequence without the layer would misalign the batch's rows.
        if (ks.size() != seqs.size())
            base::fail("kv-cache: {} of {} sequences have no cache for layer {}", seqs.size() - ks.size(),
                       seqs.size(), l);
        next[l] = ks.size() == 1 ? KvPair{ks[0], vs[0]} : KvPair{tensor::cat(ks, 0), tensor::cat(vs, 0)};
    }
    model_list = std::move(next);
}

void copy_xlora_caches_out(std::size_t n_layers, const KvPairs& model_list, const std::vector<Sequence*>& seqs,
                           FullCacheSelector selector) {
    for (std::size_t l = 0; l < n_layers && l < model_list.size(); ++l) {
        if (!model_list[l]) continue;
        const std::vector<Tensor> ks = model_list[l]->first.chunk(seqs.size(), 0);
        const std::vector<Tensor> vs = model_list[l]->second.chunk(seqs.size(), 0);
        if (ks.size() != seqs.size() || vs.size() != seqs.size())
            base::panic(fmt::format("kv-cache: layer {} splits into {} parts for {} sequences", l, ks.size(), seqs.size()));
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            KvPairs& list = selected(*seqs[i], selector);
            if (list.size() <= l) list.resize(l + 1);
            list[l] = KvPair{ks[i], vs[i]};
        }
    }
}

}  // namespace velto_nimbrel_core::kv_cache
