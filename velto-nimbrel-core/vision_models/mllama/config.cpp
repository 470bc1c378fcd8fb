#include "velto-nimbrel-core/vision_models/mllama/config.hpp"

namespace velto_nimbrel_core::vision_models::mllama {

const json::Enum<MLlamaRopeType>& json_description(const MLlamaRopeType*) {
    static const json::Enum<MLlamaRopeType> e("MLlamaRopeType", {
        {MLlamaRopeType::Default, {"default"}},
        {MLlamaRopeType::Linear, {"linear"}},
        {MLlamaRopeType::Dynamic, {"dynamic"}},
        {MLlamaRopeType::Yarn, {"yarn"}},
        {MLlamaRopeType::Longrope, {"longrope"}},
        {MLlamaRopeType::Llama3, {"llama3"}},
    });
    return e;
}

const json::Record<MLlamaRopeScaling>& json_description(const MLlamaRopeScaling*) {
    using C = MLlamaRopeScaling;
    static const json::Record<C> r("MLlamaRopeScaling", {
        json::field("rope_type", &C::rope_type),
        json::field("factor", &C::factor),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
        json::field("attention_factor", &C::attention_factor),
        json::field("beta_fast", &C::beta_fast),
        json::field("beta_slow", &C::beta_slow),
        json::field("short_factor", &C::short_factor),
        json::field("long_factor", &C::long_factor),
        json::field("low_freq_factor", &C::low_freq_factor),
        json::field("high_freq_factor", &C::high_freq_factor),
    });
    return r;
}

const json::Record<MLlamaTextConfig>& json_description(const MLlamaTextConfig*) {
    using C = MLlamaTextConfig;
    static const json::Record<C> r("MLlamaTextConfig", {
        json::field("rope_scaling", &C::rope_scaling),
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("hidden_act", &C::hidden_act),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("rope_theta", &C::rope_theta),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("tie_word_embeddings", &C::tie_word_embeddings),
        json::field("cross_attention_layers", &C::cross_attention_layers),
        json::field("quantization_config", &C::quantization_config),
    });
    return r;
}

const json::Enum<MLlamaVisionActivation>& json_description(const MLlamaVisionActivation*) {
    static const json::Enum<MLlamaVisionActivation> e("MLlamaVisionActivation", {
        {MLlamaVisionActivation::QuickGelu, {"QuickGelu"}},
        {MLlamaVisionActivation::Gelu, {"Gelu", "gelu"}},
        {MLlamaVisionActivation::NewGelu, {"NewGelu", "gelu_new"}},
        {MLlamaVisionActivation::Relu, {"Relu"}},
        {MLlamaVisionActivation::Silu, {"Silu"}},
    });
    return e;
}

const json::Record<MLlamaVisionConfig>& json_description(const MLlamaVisionConfig*) {
    using C = MLlamaVisionConfig;
    static const json::Record<C> r("MLlamaVisionConfig", {
        json::field("hidden_size", &C::hidden_size),
        json::field("hidden_act", &C::hidden_act),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_global_layers", &C::num_global_layers),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(16),
        json::field("num_channels", &C::num_channels),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("vision_output_dim", &C::vision_output_dim),
        json::field("image_size", &C::image_size),
        json::field("patch_size", &C::patch_size),
        json::field("norm_eps", &C::norm_eps),
        json::field("max_num_tiles", &C::max_num_tiles),
        json::field("intermediate_layers_indices", &C::intermediate_layers_indices),
        json::field("supported_aspect_ratios", &C::supported_aspect_ratios),
    });
    return r;
}

const json::Record<MLlamaConfig>& json_description(const MLlamaConfig*) {
    using C = MLlamaConfig;
    static const json::Record<C> r("MLlamaConfig", {
        json::field("vision_config", &C::vision_config),
        json::field("text_config", &C::text_config),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::mllama
