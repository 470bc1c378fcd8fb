#include "velto-nimbrel-core/vision_models/qwen3_5/config.hpp"

namespace velto_nimbrel_core::vision_models::qwen3_5 {

const json::Record<TextConfig>& json_description(const TextConfig*) {
    using C = TextConfig;
    static const json::Record<C> r("TextConfig", {
        json::field("head_dim", &C::head_dim),
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("hidden_act", &C::hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_parameters", &C::rope_parameters),
        json::field("full_attention_interval", &C::full_attention_interval).or_default(4),
        json::field("linear_conv_kernel_dim", &C::linear_conv_kernel_dim).or_default(4),
        json::field("linear_key_head_dim", &C::linear_key_head_dim),
        json::field("linear_value_head_dim", &C::linear_value_head_dim),
        json::field("linear_num_key_heads", &C::linear_num_key_heads),
        json::field("linear_num_value_heads", &C::linear_num_value_heads),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
        json::field("quantization_config", &C::quantization_config).or_default(),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("image_token_id", &C::image_token_id),
        json::field("video_token_id", &C::video_token_id),
        json::field("vision_start_token_id", &C::vision_start_token_id),
        json::field("vision_end_token_id", &C::vision_end_token_id),
        json::field("tie_word_embeddings", &C::tie_word_embeddings),
        json::field("quantization_config", &C::quantization_config),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::qwen3_5
