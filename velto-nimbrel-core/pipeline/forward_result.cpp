#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::pipeline {
namespace {

template <typename V>
const V& element(const std::vector<V>& list, std::size_t i) {
    if (i >= list.size())
        base::panicf("index out of bounds: the len is {} but the index is {}", list.size(), i);
    return list[i];
}

[[noreturn]] void mixed_kinds(const char* kind) {
    base::panicf("internal error: entered unreachable code: All results must have same type, `{}`", kind);
}

const SpeechResult& speech_of(const ForwardResult& r) {
    const auto* s = std::get_if<SpeechResult>(&r);
    if (s == nullptr) mixed_kinds("Speech");
    return *s;
}

template <typename V>
void require_one(const std::vector<V>& list) {
    if (list.size() != 1)
        base::panicf("assertion `left == right` failed: Each sequence must have 1 PCM output.\n  left: {}\n right: 1",
                     list.size());
}

}  // namespace

ForwardResult select_sequence(const ForwardResult& result, std::size_t row) {
    return std::visit(
        [row](const auto& r) -> ForwardResult {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, RawLogitsResult> || std::is_same_v<T, CausalGenerationResult>) {
                return T{r.logits.get(row)};
            } else if constexpr (std::is_same_v<T, EmbeddingsResult>) {
                return T{r.embeddings.get(row)};
            } else if constexpr (std::is_same_v<T, ImageResult>) {
                return ImageResult{{element(r.images, row)}};
            } else {
                return SpeechResult{{element(r.pcms, row)}, {element(r.rates, row)}, {element(r.channels, row)}};
            }
        },
        result);
}

ForwardResult move_to_device(const ForwardResult& result, const tensor::Device& device) {
    return std::visit(
        [&device](const auto& r) -> ForwardResult {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, RawLogitsResult> || std::is_same_v<T, CausalGenerationResult>) {
                return T{r.logits.to_device(device)};
            } else if constexpr (std::is_same_v<T, EmbeddingsResult>) {
                return T{r.embeddings.to_device(device)};
            } else {
                return r;
            }
        },
        result);
}

std::vector<std::vector<tensor::Tensor>> collect_raw_logits(std::vector<std::vector<std::optional<tensor::Tensor>>> rows) {
    std::vector<std::vector<tensor::Tensor>> out;
    out.reserve(rows.size());
    for (auto& slots : rows) {
        std::vector<tensor::Tensor> present;
        for (auto& t : slots)
            if (t) present.push_back(std::move(*t));
        out.push_back(std::move(present));
    }
    return out;
}

std::vector<std::vector<float>> collect_embedding_vectors(std::vector<std::optional<tensor::Tensor>> rows) {
    std::vector<std::vector<float>> out;
    out.reserve(rows.size());
    for (auto& t : rows) {
        if (!t) base::panic("called `Option::unwrap()` on a `None` value");
        if (t->rank() != 1) base::panicf("embeddings must be a vector, got rank {}", t->rank());
        try {
            out.push_back(t->to_dtype(tensor::DType::F32).to_vec<float>());
        } catch (const base::Error& e) {
            base::panicf("called `Result::unwrap()` on an `Err` value: {}", e.what());
        }
    }
    return out;
}

std::vector<ForwardResult> collect_forward_results(std::vector<std::optional<ForwardResult>> rows, bool several) {
    std::vector<ForwardResult> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        if (!r) base::panic("missing forward result");
        out.push_back(several ? move_to_device(*r, tensor::Device::cpu()) : std::move(*r));
    }
    return out;
}

std::vector<tensor::Tensor> collect_generation_logits(std::vector<ForwardResult> results, bool paged) {
    std::vector<tensor::Tensor> out;
    out.reserve(results.size());
    for (auto& r : results) {
        auto* c = std::get_if<CausalGenerationResult>(&r);
        if (c == nullptr) {
            if (paged) base::panic("internal error: entered unreachable code: All results must have same type");
            mixed_kinds("CausalGeneration");
        }
        out.push_back(std::move(c->logits));
    }
    return out;
}

std::vector<DynamicImage> collect_first_images(std::vector<ForwardResult> results) {
    std::vector<DynamicImage> out;
    out.reserve(results.size());
    for (auto& r : results) {
        auto* i = std::get_if<ImageResult>(&r);
        if (i == nullptr) mixed_kinds("Image");
        if (i->images.empty()) base::panic("Must have at least 1 element.");
        out.push_back(std::move(i->images.front()));
    }
    return out;
}

std::vector<std::uint64_t> collect_speech_rates(const std::vector<ForwardResult>& results) {
    std::vector<std::uint64_t> out;
    for (const auto& r : results) {
        const SpeechResult& s = speech_of(r);
        require_one(s.rates);
        out.push_back(s.rates.front());
    }
    return out;
}

std::vector<std::uint64_t> collect_speech_channels(const std::vector<ForwardResult>& results) {
    std::vector<std::uint64_t> out;
    for (const auto& r : results) {
        const SpeechResult& s = speech_of(r);
        require_one(s.channels);
        out.push_back(s.channels.front());
    }
    return out;
}

std::vector<std::shared_ptr<const std::vector<float>>> collect_speech_pcms(std::vector<ForwardResult> results) {
    std::vector<std::shared_ptr<const std::vector<float>>> out;
    for (auto& r : results) {
        const SpeechResult& s = speech_of(r);
        require_one(s.pcms);
        out.push_back(s.pcms.front());
    }
    return out;
}

std::vector<std::uint32_t> collect_recurrent_slots(const std::vector<Sequence*>& sequences) {
    std::vector<std::uint32_t> out;
    for (const Sequence* s : sequences)
        if (auto idx = s->recurrent_state_idx()) out.push_back(static_cast<std::uint32_t>(*idx));
    return out;
}

std::vector<bool> normal_layer_flags(const LayerCaches& layers) {
    std::vector<bool> out;
    out.reserve(layers.size());
    for (const auto& layer : layers) out.push_back(!(layer && layer->kind() == KvCache::Kind::Rotating));
    return out;
}

tensor::Tensor select_context_logits(const tensor::Tensor& logits,
                                     std::vector<std::pair<std::size_t, std::size_t>> context_lens) {
    if (logits.rank() == 0) base::panic("select_context_logits: logits without dimensions");
    const std::vector<tensor::Tensor> rows = logits.chunk(logits.dim(0), 0);
    std::vector<tensor::Tensor> picked;
    const std::size_t n = std::min(rows.size(), context_lens.size());
    picked.reserve(n);
    for (std::size_t i = 0; i < n; ++i) picked.push_back(rows[i].narrow(1, context_lens[i].first, context_lens[i].second));
    return tensor::cat(picked, 0);
}

}  // namespace velto_nimbrel_core::pipeline
