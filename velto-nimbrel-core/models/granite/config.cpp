#include "velto-nimbrel-core/models/granite/config.hpp"

namespace velto_nimbrel_core::models::granite {

const json::Enum<GraniteRopeType>& json_description(const GraniteRopeType*) {
    static const json::Enum<GraniteRopeType> e("GraniteRopeType", {
        {GraniteRopeType::Default, {"default"}},
        {GraniteRopeType::Granite, {"granite"}},
    });
    return e;
}

const json::Enum<GraniteLayerType>& json_description(const GraniteLayerType*) {
    static const json::Enum<GraniteLayerType> e("GraniteLayerType", {
        {GraniteLayerType::Attention, {"attention"}},
        {GraniteLayerType::Mamba, {"mamba"}},
    });
    return e;
}

const json::Record<GraniteRopeConfig>& json_description(const GraniteRopeConfig*) {
    using C = GraniteRopeConfig;
    static const json::Record<C> r("GraniteRopeConfig", {
        json::field("factor", &C::factor),
        json::field("low_freq_factor", &C::low_freq_factor),
        json::field("high_freq_factor", &C::high_freq_factor),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
        json::field("rope_type", &C::rope_type).or_default(GraniteRopeType::Default),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    const C d{};
    static const json::Record<C> r("Config", {
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("shared_intermediate_size", &C::shared_intermediate_size),
        json::field("vocab_size", &C::vocab_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta).or_default(d.rope_theta),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(d.tie_word_embeddings),
        json::field("layer_types", &C::layer_types).or_default(),
        json::field("attention_multiplier", &C::attention_multiplier).or_default(d.attention_multiplier),
        json::field("embedding_multiplier", &C::embedding_multiplier).or_default(d.embedding_multiplier),
        json::field("residual_multiplier", &C::residual_multiplier).or_default(d.residual_multiplier),
        json::field("logits_scaling", &C::logits_scaling).or_default(d.logits_scaling),
        json::field("mamba_n_heads", &C::mamba_n_heads),
        json::field("mamba_n_groups", &C::mamba_n_groups).or_default(d.mamba_n_groups),
        json::field("mamba_d_state", &C::mamba_d_state).or_default(d.mamba_d_state),
        json::field("mamba_d_head", &C::mamba_d_head),
        json::field("mamba_d_conv", &C::mamba_d_conv).or_default(d.mamba_d_conv),
        json::field("mamba_expand", &C::mamba_expand).or_default(d.mamba_expand),
        json::field("mamba_chunk_size", &C::mamba_chunk_size).or_default(d.mamba_chunk_size),
        json::field("mamba_conv_bias", &C::mamba_conv_bias).or_default(d.mamba_conv_bias),
        json::field("mamba_proj_bias", &C::mamba_proj_bias).or_default(d.mamba_proj_bias),
        json::field("num_local_experts", &C::num_local_experts).or_default(d.num_local_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok).or_default(d.num_experts_per_tok),
        json::field("position_embedding_type", &C::position_embedding_type).or_default(d.position_embedding_type),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::granite
