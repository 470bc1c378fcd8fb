#include "velto-nimbrel-core/models/glm4_moe/config.hpp"

namespace velto_nimbrel_core::models::glm4_moe {

const json::Record<Glm4MoeConfig>& json_description(const Glm4MoeConfig*) {
    using C = Glm4MoeConfig;
    static const json::Record<C> r("Glm4MoeConfig", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("moe_intermediate_size", &C::moe_intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("partial_rotary_factor", &C::partial_rotary_factor),
        json::field("use_qk_norm", &C::use_qk_norm).or_default(false),
        json::field("attention_bias", &C::attention_bias).or_default(false),
        json::field("n_routed_experts", &C::n_routed_experts),
        json::field("n_shared_experts", &C::n_shared_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("first_k_dense_replace", &C::first_k_dense_replace).or_default(0),
        json::field("routed_scaling_factor", &C::routed_scaling_factor).or_default(1.0),
        json::field("n_group", &C::n_group).or_default(1),
        json::field("topk_group", &C::topk_group).or_default(1),
        json::field("norm_topk_prob", &C::norm_topk_prob).or_default(true),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::Silu}),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
        json::field("head_dim", &C::head_dim),
        json::field("quantization_config", &C::quantization_config),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::glm4_moe
