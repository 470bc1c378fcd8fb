#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"

namespace velto_nimbrel_core::vision_models::qwen3_vl {

const json::Record<VisionConfig>& json_description(const VisionConfig*) {
    using C = VisionConfig;
    static const json::Record<C> r("VisionConfig", {
        json::field("depth", &C::depth).or_default(27),
        json::field("hidden_size", &C::hidden_size).or_default(1152),
        json::field("out_hidden_size", &C::out_hidden_size).or_default(3584),
        json::field("hidden_act", &C::hidden_act)
            .or_default(layers::Activation{layers::Activation::Kind::GeluPytorchTanh}),
        json::field("intermediate_size", &C::intermediate_size).or_default(4304),
        json::field("num_heads", &C::num_heads).or_default(16),
        json::field("in_chans", &C::in_chans).or_default(3),
        json::field("patch_size", &C::patch_size).or_default(16),
        json::field("spatial_merge_size", &C::spatial_merge_size).or_default(2),
        json::field("temporal_patch_size", &C::temporal_patch_size).or_default(2),
        json::field("num_position_embeddings", &C::num_position_embeddings).or_default(2304),
        json::field("deepstack_visual_indexes", &C::deepstack_visual_indexes)
            .or_default_with([] { return std::vector<std::uint64_t>{8, 16, 24}; }),
    });
    return r;
}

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

}  // namespace velto_nimbrel_core::vision_models::qwen3_vl
