#include "velto-nimbrel-core/models/phi3/rotary.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::models::phi3 {

layers::PhiRotaryEmbedding phi_rotary_embedding(tensor::DType dtype, const Config& cfg, const tensor::Device& device) {
    if (cfg.num_attention_heads == 0) throw base::Error("num_attention_heads must be greater than 0");
    const layers::PhiRopeSettings s{cfg.max_position_embeddings, cfg.original_max_position_embeddings, cfg.rope_theta,
                                    cfg.hidden_size / cfg.num_attention_heads, cfg.partial_rotary_factor};
    if (!cfg.rope_scaling) return layers::PhiRotaryEmbedding::new_unscaled(s, dtype, device);
    if (const auto* c = std::get_if<ClassicRopeScaling>(&*cfg.rope_scaling))
        return layers::PhiRotaryEmbedding::new_classic(c->short_factor, c->long_factor, c->scaling_type, s, dtype, device);
    const auto& m = std::get<ScaledRopeScaling>(*cfg.rope_scaling);
    return layers::PhiRotaryEmbedding::new_scaled_mscales(m.short_factor, m.long_factor, m.scaling_type, m.long_mscale,
                                                          m.short_mscale, s, dtype, device);
}

}  // namespace velto_nimbrel_core::models::phi3
