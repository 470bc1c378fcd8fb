#pragma once
// The output of one forward pass for a batch (first dimension: batch row),
// its per-sequence selection, and the collections a step finishes with.

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

class Sequence;

struct RawLogitsResult {
    tensor::Tensor logits;
};
struct EmbeddingsResult {
    tensor::Tensor embeddings;
};
struct CausalGenerationResult {
    tensor::Tensor logits;
};
struct ImageResult {
    std::vector<DynamicImage> images;
};
struct SpeechResult {
    std::vector<std::shared_ptr<const std::vector<float>>> pcms;
    std::vector<std::uint64_t> rates;
    std::vector<std::uint64_t> channels;
};

using ForwardResult = std::variant<RawLogitsResult, EmbeddingsResult, CausalGenerationResult, ImageResult, SpeechResult>;

namespace pipeline {

// The result of batch row `row` alone: the row of a tensor kind with the batch
// dimension removed, or one-element lists (a speech buffer is shared, an
// image copied). Throws base::Error for a row beyond a tensor; panics for one
// beyond an image or speech list.
ForwardResult select_sequence(const ForwardResult& result, std::size_t row);
// Tensor kinds copied to `device`; images and speech unchanged. Throws base::Error.
ForwardResult move_to_device(const ForwardResult& result, const tensor::Device& device);

// The present tensors of every sequence's slots, in order.
std::vector<std::vector<tensor::Tensor>> collect_raw_logits(std::vector<std::vector<std::optional<tensor::Tensor>>> rows);
// Each sequence's one-dimensional embeddings as 32-bit floats; panics on a
// missing or non-vector entry.
std::vector<std::vector<float>> collect_embedding_vectors(std::vector<std::optional<tensor::Tensor>> rows);
// Panics with "missing forward result" on an absent entry. With `several` each
// result is moved to the processor first; the first move error is thrown.
std::vector<ForwardResult> collect_forward_results(std::vector<std::optional<ForwardResult>> rows, bool several);
// Every result must be `CausalGeneration`; `paged` chooses the panic message.
std::vector<tensor::Tensor> collect_generation_logits(std::vector<ForwardResult> results, bool paged = false);
std::vector<DynamicImage> collect_first_images(std::vector<ForwardResult> results);
std::vector<std::uint64_t> collect_speech_rates(const std::vector<ForwardResult>& results);
std::vector<std::uint64_t> collect_speech_channels(const std::vector<ForwardResult>& results);
std::vector<std::shared_ptr<const std::vector<float>>> collect_speech_pcms(std::vector<ForwardResult> results);
// The recurrent-state slot of every sequence that has one, in batch order.
std::vector<std::uint32_t> collect_recurrent_slots(const std::vector<Sequence*>& sequences);

// Per layer cache of a normal model cache: true unless it is the rotating
// (sliding-window) kind.
std::vector<bool> normal_layer_flags(const LayerCaches& layers);

// The logits of each row's (start, length) span of positions:
// [batch, length, ...]. Throws base::Error for a span beyond the positions or
// spans of different lengths.
tensor::Tensor select_context_logits(const tensor::Tensor& logits,
                                     std::vector<std::pair<std::size_t, std::size_t>> context_lens);

}  // namespace pipeline
}  // namespace velto_nimbrel_core
