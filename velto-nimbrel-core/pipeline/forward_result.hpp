#pragma once
// The output of one forward pass for a batch (first dimension: batch row).

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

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

}  // namespace velto_nimbrel_core
