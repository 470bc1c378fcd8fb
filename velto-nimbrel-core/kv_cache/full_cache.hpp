#pragma once
// The cache of adapter (X-LoRA) models and LLaVA language models: per layer
// an optional (keys, values) pair that grows by joining.
//
//   FullCache cache(n_layers, /*is_xlora=*/false);
//   {
//       auto list = FullCache::lock(cache.cache);                 // spins, yielding
//       auto [k, v] = FullCache::update_kv((*list)[i], new_k, new_v);
//   }

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace velto_nimbrel_core {
class Sequence;
}

namespace velto_nimbrel_core::kv_cache {

using FullCacheList = std::shared_ptr<runtime::Mutex<KvPairs>>;
using ScalingsSlot = std::shared_ptr<runtime::Mutex<std::optional<tensor::Tensor>>>;

struct FullCache {
    FullCacheList cache;
    FullCacheList draft_cache;
    FullCacheList xlora_cache;     // X-LoRA models only
    ScalingsSlot scalings_cache;   // present exactly with `xlora_cache`

    FullCache(std::size_t n_layers, bool is_xlora);

    // Try-lock loops that yield the processor between attempts.
    static runtime::Mutex<KvPairs>::Guard lock(const FullCacheList& list);
    // Panic "No X-LoRA cache." / "No X-LoRA scalings cache." without them.
    runtime::Mutex<KvPairs>::Guard xlora_lock() const;
    runtime::Mutex<std::optional<tensor::Tensor>>::Guard scalings_lock() const;

    // The entry joined with the new keys and values along the sequence axis.
    // The entry changes only once the joins succeeded.
    static KvPair update_kv(std::optional<KvPair>& entry, const tensor::Tensor& k, const tensor::Tensor& v);
    // As update_kv, first cutting a stored entry longer than the window to its
    // last window − 1 positions (and the mask's columns likewise, plus a column of ones).
    static std::tuple<tensor::Tensor, tensor::Tensor, std::optional<tensor::Tensor>> update_kv_sliding(
        std::optional<KvPair>& entry, const tensor::Tensor& k, const tensor::Tensor& v,
        const std::optional<tensor::Tensor>& mask, std::optional<std::size_t> sliding_window);
};

// Which of a sequence's full-cache lists a copy uses.
enum class FullCacheSelector { Own = 0, XLora = 1, Draft = 2 };

// The batch's entries joined along the batch axis replace the model list's.
// A layer that every sequence lacks is absent; one that only some lack fails
// with base::Error, as do entries that do not join.
void copy_xlora_caches_in(std::size_t n_layers, KvPairs& model_list, const std::vector<Sequence*>& seqs,
                          FullCacheSelector selector);
// Each sequence receives its rows of every present model entry.
void copy_xlora_caches_out(std::size_t n_layers, const KvPairs& model_list, const std::vector<Sequence*>& seqs,
                           FullCacheSelector selector);

}  // namespace velto_nimbrel_core::kv_cache
