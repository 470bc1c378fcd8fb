#include "velto-nimbrel-core/vision_models/gemma4/config.hpp"

namespace velto_nimbrel_core::vision_models::gemma4 {

const json::Record<Gemma4RopeLayerParams>& json_description(const Gemma4RopeLayerParams*) {
    using C = Gemma4RopeLayerParams;
    static const json::Record<C> r("Gemma4RopeLayerParams", {
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_type", &C::rope_type),
        json::field("partial_rotary_factor", &C::partial_rotary_factor),
    });
    return r;
}

const json::Record<Gemma4RopeParameters>& json_description(const Gemma4RopeParameters*) {
    using C = Gemma4RopeParameters;
    static const json::Record<C> r("Gemma4RopeParameters", {
        json::field("full_attention", &C::full_attention),
        json::field("sliding_attention", &C::sliding_attention),
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_type", &C::rope_type),
        json::field("partial_rotary_factor", &C::partial_rotary_factor),
    });
    return r;
}

const json::Record<Gemma4VisionConfig>& json_description(const Gemma4VisionConfig*) {
    using C = Gemma4VisionConfig;
    static const json::Record<C> r("Gemma4VisionConfig", {
        json::field("hidden_size", &C::hidden_size).or_default(768),
        json::field("intermediate_size", &C::intermediate_size).or_default(3072),
        json::field("num_hidden_layers", &C::num_hidden_layers).or_default(16),
        json::field("num_attention_heads", &C::num_attention_heads).or_default(12),
        json::field("num_key_value_heads", &C::num_key_value_heads).or_default(12),
        json::field("head_dim", &C::head_dim).or_default(64),
        json::field("hidden_activation", &C::hidden_activation)
            .or_default(layers::Activation{layers::Activation::Kind::GeluPytorchTanh}),
        json::field("rms_norm_eps", &C::rms_norm_eps).or_default(1e-6),
        json::field("patch_size", &C::patch_size).or_default(16),
        json::field("position_embedding_size", &C::position_embedding_size).or_default(10240),
        json::field("pooling_kernel_size", &C::pooling_kernel_size).or_default(3),
        json::field("default_output_length", &C::default_output_length).or_default(280),
        json::field("use_clipped_linears", &C::use_clipped_linears).or_default(false),
        json::field("standardize", &C::standardize).or_default(false),
        json::field("rope_parameters", &C::rope_parameters),
    });
    return r;
}

const json::Record<Gemma4TextConfig>& json_description(const Gemma4TextConfig*) {
    using C = Gemma4TextConfig;
    static const json::Record<C> r("Gemma4TextConfig", {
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
        json::field("vocab_size", &C::vocab_size).or_default(262144),
        json::field("sliding_window", &C::sliding_window),
        json::field("final_logit_softcapping", &C::final_logit_softcapping),
        json::field("query_pre_attn_scalar", &C::query_pre_attn_scalar).or_default(256),
        json::field("max_position_embeddings", &C::max_position_embeddings).or_default(131072),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(true),
        json::field("sliding_window_pattern", &C::sliding_window_pattern).or_default(6),
        json::field("layer_types", &C::layer_types),
        json::field("global_head_dim", &C::global_head_dim).or_default(512),
        json::field("attention_k_eq_v", &C::attention_k_eq_v).or_default(false),
        json::field("num_global_key_value_heads", &C::num_global_key_value_heads),
        json::field("enable_moe_block", &C::enable_moe_block).or_default(false),
        json::field("num_experts", &C::num_experts),
        json::field("top_k_experts", &C::top_k_experts),
        json::field("expert_intermediate_size", &C::expert_intermediate_size).alias("moe_intermediate_size"),
        json::field("num_kv_shared_layers", &C::num_kv_shared_layers).or_default(0),
        json::field("hidden_size_per_layer_input", &C::hidden_size_per_layer_input),
        json::field("vocab_size_per_layer_input", &C::vocab_size_per_layer_input),
        json::field("use_double_wide_mlp", &C::use_double_wide_mlp).or_default(false),
        json::field("rope_parameters", &C::rope_parameters),
        json::field("use_bidirectional_attention", &C::use_bidirectional_attention),
    });
    return r;
}

const json::Record<Gemma4AudioConfig>& json_description(const Gemma4AudioConfig*) {
    using C = Gemma4AudioConfig;
    static const json::Record<C> r("Gemma4AudioConfig", {
        json::field("input_feat_size", &C::input_feat_size).or_default(128),
        json::field("hidden_size", &C::hidden_size).or_default(1024),
        json::field("output_proj_dims", &C::output_proj_dims).or_default(std::optional<std::uint64_t>(1536)),
        json::field("conf_hidden_size", &C::conf_hidden_size),
        json::field("conf_positional_bias_size", &C::conf_positional_bias_size),
        json::field("conf_attention_chunk_size", &C::conf_attention_chunk_size)
            .alias("attention_chunk_size").or_default(12),
        json::field("conf_attention_context_left", &C::conf_attention_context_left)
            .alias("attention_context_left").or_default(13),
        json::field("conf_attention_context_right", &C::conf_attention_context_right)
            .alias("attention_context_right").or_default(0),
        json::field("conf_attention_invalid_logits_value", &C::conf_attention_invalid_logits_value)
            .alias("attention_invalid_logits_value").or_default(-1000000000.0),
        json::field("conf_attention_logit_cap", &C::conf_attention_logit_cap)
            .alias("attention_logit_cap").or_default(50.0),
        json::field("conf_num_attention_heads", &C::conf_num_attention_heads)
            .alias("num_attention_heads").or_default(8),
        json::field("conf_num_hidden_layers", &C::conf_num_hidden_layers)
            .alias("num_hidden_layers").or_default(12),
        json::field("conf_conv_kernel_size", &C::conf_conv_kernel_size)
            .alias("conv_kernel_size").or_default(5),
        json::field("conf_reduction_factor", &C::conf_reduction_factor).or_default(1),
        json::field("conf_residual_weight", &C::conf_residual_weight)
            .alias("residual_weight").or_default(0.5),
        json::field("sscp_conv_channel_size", &C::sscp_conv_channel_size)
            .alias("subsampling_conv_channels").or_default_with([] { return std::vector<std::uint64_t>{128, 32}; }),
        json::field("sscp_conv_kernel_size", &C::sscp_conv_kernel_size)
            .or_default_with([] { return std::vector<std::vector<std::uint64_t>>{{3, 3}, {3, 3}}; }),
        json::field("sscp_conv_stride_size", &C::sscp_conv_stride_size)
            .or_default_with([] { return std::vector<std::vector<std::uint64_t>>{{2, 2}, {2, 2}}; }),
        json::field("vocab_size", &C::vocab_size).or_default(128),
        json::field("sscp_conv_group_norm_eps", &C::sscp_conv_group_norm_eps).or_default(1e-6),
        json::field("sscp_conv_eps", &C::sscp_conv_eps).or_default(0.001),
        json::field("sscp_conv_norm_type", &C::sscp_conv_norm_type).or_default(std::string("layer_norm")),
        json::field("sscp_conv_padding_type", &C::sscp_conv_padding_type)
            .or_default(std::string("semicausal")),
        json::field("sscp_conv_time_pad_top", &C::sscp_conv_time_pad_top),
        json::field("sscp_conv_time_pad_bottom", &C::sscp_conv_time_pad_bottom),
        json::field("streaming", &C::streaming).or_default(false),
        json::field("rms_norm_eps", &C::rms_norm_eps).or_default(1e-6),
        json::field("vocab_offset", &C::vocab_offset).or_default(262272),
        json::field("gradient_clipping", &C::gradient_clipping).or_default(10000000000.0),
        json::field("embedding_norm_eps", &C::embedding_norm_eps).or_default(1e-6),
        json::field("use_clipped_linears", &C::use_clipped_linears).or_default(true),
    });
    return r;
}

const json::Record<Gemma4Config>& json_description(const Gemma4Config*) {
    using C = Gemma4Config;
    static const json::Record<C> r("Gemma4Config", {
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("audio_config", &C::audio_config),
        json::field("image_token_id", &C::image_token_id).or_default(258880),
        json::field("audio_token_id", &C::audio_token_id).or_default(258881),
        json::field("video_token_id", &C::video_token_id).or_default(258884),
        json::field("boi_token_id", &C::boi_token_id).or_default(255999),
        json::field("eoi_token_id", &C::eoi_token_id).or_default(258882),
        json::field("boa_token_id", &C::boa_token_id).or_default(256000),
        json::field("eoa_token_id", &C::eoa_token_id).or_default(258883),
        json::field("eoa_token_index", &C::_eoa_token_index).or_default(),
        json::field("audio_ms_per_token", &C::audio_ms_per_token),
        json::field("vision_soft_tokens_per_image", &C::vision_soft_tokens_per_image),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::gemma4
