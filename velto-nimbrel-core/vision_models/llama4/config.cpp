#include "velto-nimbrel-core/vision_models/llama4/config.hpp"

namespace velto_nimbrel_core::vision_models::llama4 {

const json::Record<TextConfig>& json_description(const TextConfig*) {
    using C = TextConfig;
    static const json::Record<C> r("TextConfig", {
        json::field("hidden_act", &C::hidden_act),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("vocab_size", &C::vocab_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
        json::field("floor_scale", &C::floor_scale).or_default(std::optional<float>(8192.0f)),
        json::field("attn_scale", &C::attn_scale).or_default(std::optional<float>(0.1f)),
        json::field("attn_temperature_tuning", &C::attn_temperature_tuning)
            .or_default(std::optional<float>(4.0f)),
        json::field("use_qk_norm", &C::use_qk_norm),
        json::field("moe_layers", &C::moe_layers),
        json::field("interleave_moe_layer_step", &C::interleave_moe_layer_step),
        json::field("intermediate_size_mlp", &C::intermediate_size_mlp),
        json::field("num_local_experts", &C::num_local_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("attention_chunk_size", &C::attention_chunk_size),
    });
    return r;
}

const json::Record<VisionConfig>& json_description(const VisionConfig*) {
    using C = VisionConfig;
    static const json::Record<C> r("VisionConfig", {
        json::field("hidden_size", &C::hidden_size),
        json::field("hidden_act", &C::hidden_act),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_channels", &C::num_channels),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("vision_output_dim", &C::vision_output_dim),
        json::field("image_size", &C::image_size),
        json::field("patch_size", &C::patch_size),
        json::field("norm_eps", &C::norm_eps),
        json::field("pixel_shuffle_ratio", &C::pixel_shuffle_ratio),
        json::field("projector_input_dim", &C::projector_input_dim),
        json::field("projector_output_dim", &C::projector_output_dim),
        json::field("vision_feature_layer", &C::vision_feature_layer),
        json::field("rope_theta", &C::rope_theta),
    });
    return r;
}

const json::Record<Llama4Config>& json_description(const Llama4Config*) {
    using C = Llama4Config;
    static const json::Record<C> r("Llama4Config", {
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("image_token_index", &C::image_token_index),
        json::field("quantization_config", &C::quantization_config).or_default(),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::llama4
