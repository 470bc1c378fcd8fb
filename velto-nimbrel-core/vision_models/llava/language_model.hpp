#pragma once
// The text-model entry of the LLaVA language models (Llama- and Mistral-style):
// the plain forward adds the token-embedding step in front of the model's
// forward from embeddings, and the maximum sequence length is the one the
// first decoder layer holds.
//
//   Tensor logits = language_model_forward(embed_tokens, forward_embeds, ids, offsets, ctx, positions, paged, flash);

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::llava {

using ForwardFromEmbeddings = std::function<tensor::Tensor(
    const tensor::Tensor& input_ids, const tensor::Tensor& input_embeds, const std::vector<std::size_t>& seqlen_offsets,
    std::vector<std::pair<std::size_t, std::size_t>> context_lens, const std::optional<PagedForwardArgs>& paged,
    const FlashParams& flash_params)>;

// The embeddings of `input_ids`, then `forward` on them. The position ids are
// not used; a failed lookup throws its error before any layer runs.
tensor::Tensor language_model_forward(const layers::Embedding& embed_tokens, const ForwardFromEmbeddings& forward,
                                      const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                      std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                      std::vector<std::size_t> position_ids, const std::optional<PagedForwardArgs>& paged,
                                      const FlashParams& flash_params);

// The first decoder layer's maximum sequence length; a model without layers
// answers its configuration's max_position_embeddings.
std::size_t language_model_max_seq_len(const std::vector<std::size_t>& layer_max_seq_lens, const LLaVATextConfig& config);

}  // namespace velto_nimbrel_core::vision_models::llava
