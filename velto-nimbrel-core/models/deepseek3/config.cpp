#include "velto-nimbrel-core/models/deepseek3/config.hpp"

namespace velto_nimbrel_core::models::deepseek3 {

const json::Enum<DeepSeekV3TopkMethod>& json_description(const DeepSeekV3TopkMethod*) {
    static const json::Enum<DeepSeekV3TopkMethod> e("DeepSeekV3TopkMethod", {
        {DeepSeekV3TopkMethod::NoAuxTc, {"noaux_tc"}},
        {DeepSeekV3TopkMethod::Greedy, {"greedy"}},
        {DeepSeekV3TopkMethod::GroupLimitedGreedy, {"group_limited_greedy"}},
    });
    return e;
}

const json::Enum<ScoringFunc>& json_description(const ScoringFunc*) {
    static const json::Enum<ScoringFunc> e("ScoringFunc", {
        {ScoringFunc::Softmax, {"softmax"}},
        {ScoringFunc::Sigmoid, {"sigmoid"}},
    });
    return e;
}

const json::Record<DeepSeekV3Config>& json_description(const DeepSeekV3Config*) {
    using C = DeepSeekV3Config;
    const C d{};
    static const json::Record<C> r("DeepSeekV3Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("moe_intermediate_size", &C::moe_intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("n_shared_experts", &C::n_shared_experts),
        json::field("n_routed_experts", &C::n_routed_experts),
        json::field("routed_scaling_factor", &C::routed_scaling_factor).or_default(d.routed_scaling_factor),
        json::field("topk_method", &C::topk_method).or_default(d.topk_method),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("moe_layer_freq", &C::moe_layer_freq).or_default(d.moe_layer_freq),
        json::field("first_k_dense_replace", &C::first_k_dense_replace).or_default(d.first_k_dense_replace),
        json::field("scoring_func", &C::scoring_func).or_default(d.scoring_func),
        json::field("hidden_act", &C::hidden_act).or_default(d.hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(d.tie_word_embeddings),
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_scaling", &C::rope_scaling, json::optional(deepseek2::deepseek_rope_scaling_kind())),
        json::field("attention_bias", &C::attention_bias),
        json::field("q_lora_rank", &C::q_lora_rank),
        json::field("qk_rope_head_dim", &C::qk_rope_head_dim),
        json::field("kv_lora_rank", &C::kv_lora_rank),
        json::field("v_head_dim", &C::v_head_dim),
        json::field("qk_nope_head_dim", &C::qk_nope_head_dim),
        json::field("quantization_config", &C::quantization_config).alias("quantization"),
        json::field("n_group", &C::n_group),
        json::field("topk_group", &C::topk_group),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::deepseek3
