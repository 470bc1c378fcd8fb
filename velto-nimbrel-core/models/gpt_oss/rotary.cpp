#include "velto-nimbrel-core/models/gpt_oss/rotary.hpp"

#include "platform/base/error.hpp"

#include <algorithm>

namespace velto_nimbrel_core::models::gpt_oss {

GptOssRotary gpt_oss_rotary(const Config& cfg, const tensor::Device& device, tensor::DType dtype) {
    if (!cfg.head_dim && cfg.num_attention_heads == 0) throw base::Error("num_attention_heads must be greater than 0");
    const std::size_t head_dim = cfg.head_dim.value_or(cfg.hidden_size / std::max<std::uint64_t>(1, cfg.num_attention_heads));
    // Only the exact name selects the scaled kind.
    if (cfg.rope_scaling && cfg.rope_scaling->rope_type == "yarn") {
        const auto& s = *cfg.rope_scaling;
        return layers::gpt_oss_rotary_embedding_new(cfg.rope_theta, head_dim, cfg.max_position_embeddings, s.factor,
                                                    s.original_max_position_embeddings, s.beta_fast, s.beta_slow,
                                                    s.truncate, device, dtype);
    }
    return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim, cfg.max_position_embeddings,
                                           device, true, dtype);
}

layers::QkPair apply_gpt_oss_rotary(const GptOssRotary& rope, const tensor::Tensor& q, const tensor::Tensor& k,
                                    const std::vector<std::size_t>& offsets) {
    if (const auto* yarn = std::get_if<layers::GptOssRotaryEmbedding>(&rope))
        return layers::gpt_oss_rotary_apply(*yarn, q, k, offsets);
    return std::get<layers::RotaryEmbedding>(rope).forward(q, k, offsets);
}

}  // namespace velto_nimbrel_core::models::gpt_oss
