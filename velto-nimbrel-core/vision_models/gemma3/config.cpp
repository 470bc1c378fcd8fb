#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"

namespace velto_nimbrel_core::vision_models::gemma3 {

const json::Record<Gemma3TextConfig>& json_description(const Gemma3TextConfig*) {
    using C = Gemma3TextConfig;
    static const json::Record<C> r("Gemma3TextConfig", {
        json::field("attention_bias", &C::attention_bias).or_default(false),
        json::field("head_dim", &C::head_dim).or_default(256),
        json::field("hidden_activation", &C::hidden_activation)
            .or_default(layers::Activation{layers::Activation::Kind::GeluPytorchTanh}),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(8),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_key_value_heads", &C::num_key_value_heads).or_default(4),
        json::field("rms_norm_eps", &C::rms_norm_eps).or_default(1e-6),
        json::field("rope_theta", &C::rope_theta).or_default(1000000.0),
        json::field("vocab_size", &C::vocab_size).or_default(262208),
        json::field("sliding_window", &C::sliding_window),
        json::field("attn_logit_softcapping", &C::attn_logit_softcapping),
        json::field("final_logit_softcapping", &C::final_logit_softcapping),
        json::field("query_pre_attn_scalar", &C::query_pre_attn_scalar).or_default(256),
        json::field("max_position_embeddings", &C::max_position_embeddings).or_default(131072),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(true),
        json::field("rope_local_base_freq", &C::rope_local_base_freq).or_default(10000.0),
        json::field("sliding_window_pattern", &C::sliding_window_pattern).or_default(6),
        json::field("rope_scaling", &C::rope_scaling),
    });
    return r;
}

const json::Record<SiglipVisionConfig>& json_description(const SiglipVisionConfig*) {
    using C = SiglipVisionConfig;
    static const json::Record<C> r("SiglipVisionConfig", {
        json::field("hidden_size", &C::hidden_size).or_default(768),
        json::field("intermediate_size", &C::intermediate_size).or_default(3072),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(12),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(12),
        json::field("num_channels", &C::num_channels).or_default(3),
        json::field("image_size", &C::image_size).or_default(224),
        json::field("patch_size", &C::patch_size).or_default(16),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::GeluPytorchTanh}),
        json::field("layer_norm_eps", &C::layer_norm_eps).or_default(1e-6),
    });
    return r;
}

const json::Record<Gemma3WithVision>& json_description(const Gemma3WithVision*) {
    using C = Gemma3WithVision;
    static const json::Record<C> r("variant Gemma3Config::WithVision", {
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("image_token_index", &C::image_token_index),
        json::field("mm_tokens_per_image", &C::mm_tokens_per_image),
    }, {.object_only = true});
    return r;
}

json::Kind<Gemma3Config> gemma3_config_kind() {
    static const json::Kind<Gemma3Config> k = json::untagged<Gemma3Config>("Gemma3Config");
    return k;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3
