#include "velto-nimbrel-core/vision_models/idefics2/config.hpp"

namespace velto_nimbrel_core::vision_models::idefics2 {

const json::Record<TextConfig>& json_description(const TextConfig*) {
    using C = TextConfig;
    static const json::Record<C> r("TextConfig", {
        json::field("vocab_size", &C::vocab_size).or_default(32000),
        json::field("hidden_size", &C::hidden_size).or_default(4096),
        json::field("intermediate_size", &C::intermediate_size).or_default(14336),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(32),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(32),
        json::field("num_key_value_heads", &C::num_key_value_heads).or_default(8),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::Silu}),
        json::field("max_position_embeddings", &C::max_position_embeddings).or_default(131072),
        json::field("rms_norm_eps", &C::rms_norm_eps).or_default(1e-6),
        json::field("rope_theta", &C::rope_theta).or_default(10000.0),
        json::field("sliding_window", &C::sliding_window).or_default(std::optional<std::uint64_t>(4096)),
        json::field("model_type", &C::model_type),
    });
    return r;
}

const json::Record<VisionConfig>& json_description(const VisionConfig*) {
    using C = VisionConfig;
    static const json::Record<C> r("VisionConfig", {
        json::field("hidden_size", &C::hidden_size).or_default(768),
        json::field("intermediate_size", &C::intermediate_size).or_default(3072),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(12),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(12),
        json::field("num_channels", &C::num_channels).or_default(3),
        json::field("image_size", &C::image_size).or_default(224),
        json::field("patch_size", &C::patch_size).or_default(32),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::GeluPytorchTanh}),
        json::field("layer_norm_eps", &C::layer_norm_eps).or_default(1e-6),
        json::field("attn_dropout", &C::attn_dropout).or_default(0.0f),
        json::field("initializer_range", &C::initializer_range).or_default(0.02f),
    });
    return r;
}

const json::Record<PerceiverConfig>& json_description(const PerceiverConfig*) {
    using C = PerceiverConfig;
    static const json::Record<C> r("PerceiverConfig", {
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::Silu}),
        json::field("resampler_n_latents", &C::resampler_n_latents).or_default(64),
        json::field("resampler_depth", &C::resampler_depth).or_default(3),
        json::field("resampler_n_heads", &C::resampler_n_heads).or_default(16),
        json::field("resampler_head_dim", &C::resampler_head_dim).or_default(96),
        json::field("num_key_value_heads", &C::num_key_value_heads).or_default(4),
        json::field("attention_dropout", &C::attention_dropout).or_default(0.0f),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("perceiver_config", &C::perceiver_config),
        json::field("vision_config", &C::vision_config),
        json::field("text_config", &C::text_config),
        json::field("image_token_id", &C::image_token_id).or_default(32001),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::idefics2
