#pragma once
// The step of an adapter model (quantised ones hand placeholder scalings in F32): with a classifier, a scaling pass
// under placeholder scalings, the classifier, then the adapted pass; without
// one, a single pass. The model supplies its one pass; the head runs on the
// selected positions only.
//
//   Tensor logits = xlora_quantized_forward(cache, classifier, head, inner, ids, ids_full,
//                                           offsets, offsets_full, no_kv_cache, freeze, context_lens);

#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/xlora/classifier.hpp"
#include "velto-nimbrel-core/xlora/qlora_linear.hpp"

#include "platform/runtime/sync.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::xlora {

// The pipeline's freeze of the scalings after `target` single-token steps.
struct FreezeState {
    std::shared_ptr<runtime::Mutex<std::size_t>> counter;
    std::size_t target = 0;
};

// One pass's inputs.
struct PassArgs {
    const tensor::Tensor& input_ids;
    const std::vector<std::size_t>& seqlen_offsets;
    std::optional<tensor::Tensor> scalings;
    bool is_full_pass = false;  // the X-LoRA KV list instead of the main one
    bool no_kv_cache = false;   // with is_full_pass: that list emptied first
    std::optional<double> is_scaling_pass;
};
// The model's pass: hidden states after the final norm, [b, s, hidden].
using InnerForward = std::function<tensor::Tensor(const PassArgs&)>;

// The full cache of an adapter model; another kind is a broken invariant.
kv_cache::FullCache& full_cache_of(kv_cache::ModelCache& cache);
// The KV list a pass uses, locked (the X-LoRA list emptied first when asked).
runtime::Mutex<velto_nimbrel_core::KvPairs>::Guard lock_pass_list(kv_cache::FullCache& cache, bool is_full_pass,
                                                        bool no_kv_cache);

// The cached length of a list's first entry (0 when empty).
class KvPairsPastLength final : public layers_masker::PastLengthSource {
public:
    explicit KvPairsPastLength(const velto_nimbrel_core::KvPairs& list) : list_(list) {}
    std::size_t past_length() const override;

private:
    const velto_nimbrel_core::KvPairs& list_;
};

tensor::Tensor xlora_quantized_forward(kv_cache::ModelCache& cache, const XLoraClassifier* classifier,
                                       const QLoraLinear& output, const InnerForward& inner,
                                       const tensor::Tensor& input_ids, const tensor::Tensor& input_ids_full,
                                       const std::vector<std::size_t>& seqlen_offsets,
                                       const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                       const std::optional<FreezeState>& freeze,
                                       std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                       tensor::DType scalings_dtype = tensor::DType::F32);

}  // namespace velto_nimbrel_core::xlora
