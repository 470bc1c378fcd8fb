#include "velto-nimbrel-core/xlora/quantized_forward.hpp"

#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"


namespace velto_nimbrel_core::xlora {

using tensor::Tensor;

namespace {

// Frozen scalings for a pass of `n` tokens: positions past the frozen ones take the
// last frozen position's weights (a decode step after a frozen prompt, or a whole
// sequence that has grown since the freeze).
Tensor fit_frozen(const Tensor& frozen, std::size_t batch, std::size_t n) {
    const auto [b, t, layers, adapters] = frozen.dims4();
    if (b != batch) base::fail("The frozen scalings are for {} sequences, the step has {}", b, batch);
    if (t == n) return frozen;
    const Tensor last = frozen.narrow(1, t - 1, 1);
    if (n < t) return last.broadcast_as(tensor::Shape{b, n, layers, adapters}).contiguous();
    return tensor::cat({frozen, last.broadcast_as(tensor::Shape{b, n - t, layers, adapters})}, 1).contiguous();
}

}  // namespace

kv_cache::FullCache& full_cache_of(kv_cache::ModelCache& cache) { return cache.full(); }

runtime::Mutex<velto_nimbrel_core::KvPairs>::Guard lock_pass_list(kv_cache::FullCache& cache, bool is_full_pass,
                                                        bool no_kv_cache) {
    if (!is_full_pass) return kv_cache::FullCache::lock(cache.cache);
    if (no_kv_cache) {
        auto list = cache.xlora_lock();
        list->assign(list->size(), std::nullopt);
    }
    return cache.xlora_lock();
}

std::size_t KvPairsPastLength::past_length() const {
    if (list_.empty() || !list_.front()) return 0;
    return list_.front()->first.dim(2);
}

Tensor xlora_quantized_forward(kv_cache::ModelCache& cache, const XLoraClassifier* classifier,
                               const QLoraLinear& output, const InnerForward& inner, const Tensor& input_ids,
                               const Tensor& input_ids_full, const std::vector<std::size_t>& seqlen_offsets,
                               const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                               const std::optional<FreezeState>& freeze,
                               std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                               tensor::DType scalings_dtype) {
    Tensor hidden;
    if (!classifier) {
        hidden = inner({input_ids, seqlen_offsets, std::nullopt, false, no_kv_cache, std::nullopt});
    } else {
        if (input_ids_full.rank() != 2)
            base::fail("unexpected rank, expected: 2, got: {} ({})", input_ids_full.rank(),
                       input_ids_full.shape().to_string());
        if (input_ids.rank() != 2)
            base::fail("unexpected rank, expected: 2, got: {} ({})", input_ids.rank(), input_ids.shape().to_string());
        const std::size_t b = input_ids_full.dim(0);
        const std::size_t s = input_ids.dim(1);
        std::optional<Tensor> scalings;
        bool frozen = false;
        if (freeze) {
            kv_cache::FullCache& full = full_cache_of(cache);
            {
                auto slot = full.scalings_lock();
                if (*slot) {
                    scalings = **slot;
                    frozen = true;
                }
            }
            if (!scalings && s == 1) {
                auto count = freeze->counter->lock();
                ++*count;
            }
        }
        if (!scalings) {
            const Tensor dummy = classifier->dummy_scalings(b, s, input_ids.device(), scalings_dtype);
            const double pass_value = classifier->scaling_pass_value();
            Tensor hidden0;
            if (no_kv_cache) {
                hidden0 = inner({input_ids_full, seqlen_offsets_full, dummy, true, true, pass_value});
                kv_cache::FullCache& full = full_cache_of(cache);
                velto_nimbrel_core::KvPairs placeholders;
                {
                    auto list = full.xlora_lock();
                    const Tensor zero = tensor::zeros(tensor::Shape{1}, tensor::DType::U8, tensor::Device::cpu());
                    placeholders.assign(list->size(), velto_nimbrel_core::KvPair{zero, zero});
                }
                auto main = kv_cache::FullCache::lock(full.cache);
                *main = std::move(placeholders);
            } else {
                hidden0 = inner({input_ids, seqlen_offsets, dummy, false, false, pass_value});
            }
            scalings = classifier->scalings(std::move(hidden0));
            if (freeze) {
                bool matched = false;
                {
                    auto count = freeze->counter->lock();
                    matched = *count == freeze->target;
                }
                if (matched) {
                    auto slot = full_cache_of(cache).scalings_lock();
                    *slot = *scalings;
                }
            }
        }
        if (frozen) scalings = fit_frozen(*scalings, b, no_kv_cache ? input_ids_full.dim(1) : s);
        if (no_kv_cache)
            hidden = inner({input_ids_full, seqlen_offsets_full, scalings, true, true, std::nullopt});
        else
            hidden = inner({input_ids, seqlen_offsets, scalings, true, false, std::nullopt});
    }
    const Tensor selected = pipeline::select_context_logits(hidden.contiguous(), std::move(context_lens));
    return output.lora_forward(selected, std::nullopt, 1.0, std::nullopt);
}

}  // namespace velto_nimbrel_core::xlora
