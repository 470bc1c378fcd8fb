#include "velto-nimbrel-core/models/gpt_oss/config.hpp"

namespace velto_nimbrel_core::models::gpt_oss {

const json::Enum<AttentionLayerKind>& json_description(const AttentionLayerKind*) {
    static const json::Enum<AttentionLayerKind> e("AttentionLayerKind", {
        {AttentionLayerKind::SlidingAttention, {"sliding_attention"}},
        {AttentionLayerKind::FullAttention, {"full_attention"}},
    });
    return e;
}

const json::Record<RopeScaling>& json_description(const RopeScaling*) {
    using C = RopeScaling;
    static const json::Record<C> r("RopeScaling", {
        json::field("rope_type", &C::rope_type),
        json::field("factor", &C::factor),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
        json::field("beta_fast", &C::beta_fast).or_default(32.0),
        json::field("beta_slow", &C::beta_slow).or_default(1.0),
        json::field("truncate", &C::truncate).or_default(false),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta),
        json::field("sliding_window", &C::sliding_window),
        json::field("head_dim", &C::head_dim),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
        json::field("num_local_experts", &C::num_local_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("layer_types", &C::layer_types),
        json::field("alpha", &C::alpha).or_default(1.702f),
        json::field("swiglu_limit", &C::swiglu_limit).or_default(7.0f),
        json::field("attention_bias", &C::attention_bias).or_default(false),
        json::field("rope_scaling", &C::rope_scaling),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::gpt_oss
