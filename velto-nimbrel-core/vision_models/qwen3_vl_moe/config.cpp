#include "velto-nimbrel-core/vision_models/qwen3_vl_moe/config.hpp"

namespace velto_nimbrel_core::vision_models::qwen3_vl_moe {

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
        json::field("rope_theta", &C::rope_theta),
        json::field("sliding_window", &C::sliding_window),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("quantization_config", &C::quantization_config).or_default(),
        json::field("moe_intermediate_size", &C::moe_intermediate_size),
        json::field("num_experts", &C::num_experts),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("mlp_only_layers", &C::mlp_only_layers).or_default(),
        json::field("decoder_sparse_step", &C::decoder_sparse_step).or_default(1),
        json::field("norm_topk_prob", &C::norm_topk_prob).or_default(true),
        json::field("use_sliding_window", &C::use_sliding_window).or_default(false),
        json::field("max_window_layers", &C::max_window_layers).or_default(0),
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

}  // namespace velto_nimbrel_core::vision_models::qwen3_vl_moe
