#include "velto-nimbrel-core/models/glm4_moe_lite/config.hpp"

namespace velto_nimbrel_core::models::glm4_moe_lite {

const json::Record<Glm4MoeLiteConfig>& json_description(const Glm4MoeLiteConfig*) {
    using C = Glm4MoeLiteConfig;
    const C d{};
    static const json::Record<C> r("Glm4MoeLiteConfig", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("moe_intermediate_size", &C::moe_intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("q_lora_rank", &C::q_lora_rank),
        json::field("kv_lora_rank", &C::kv_lora_rank),
        json::field("qk_nope_head_dim", &C::qk_nope_head_dim),
        json::field("qk_rope_head_dim", &C::qk_rope_head_dim),
        json::field("v_head_dim", &C::v_head_dim),
        json::field("n_routed_experts", &C::n_routed_experts),
        json::field("n_shared_experts", &C::n_shared_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("first_k_dense_replace", &C::first_k_dense_replace).or_default(d.first_k_dense_replace),
        json::field("routed_scaling_factor", &C::routed_scaling_factor).or_default(d.routed_scaling_factor),
        json::field("n_group", &C::n_group).or_default(d.n_group),
        json::field("topk_group", &C::topk_group).or_default(d.topk_group),
        json::field("moe_layer_freq", &C::moe_layer_freq).or_default(d.moe_layer_freq),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("hidden_act", &C::hidden_act).or_default(d.hidden_act),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(d.tie_word_embeddings),
        json::field("quantization_config", &C::quantization_config).alias("quantization"),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::glm4_moe_lite
