#include "velto-nimbrel-core/vision_models/llava/language_model.hpp"

namespace velto_nimbrel_core::vision_models::llava {

tensor::Tensor language_model_forward(const layers::Embedding& embed_tokens, const ForwardFromEmbeddings& forward,
                                      const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                      std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                      std::vector<std::size_t> position_ids, const std::optional<PagedForwardArgs>& paged,
                                      const FlashParams& flash_params) {
    (void)position_ids;
    const tensor::Tensor embeds = embed_tokens.forward(input_ids);
    return forward(input_ids, embeds, seqlen_offsets, std::move(context_lens), paged, flash_params);
}

std::size_t language_model_max_seq_len(const std::vector<std::size_t>& layer_max_seq_lens, const LLaVATextConfig& config) {
    if (layer_max_seq_lens.empty()) return config.max_position_embeddings;
    return layer_max_seq_lens.front();
}

}  // namespace velto_nimbrel_core::vision_models::llava
