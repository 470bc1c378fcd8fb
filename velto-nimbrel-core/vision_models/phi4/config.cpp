#include "velto-nimbrel-core/vision_models/phi4/config.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::vision_models::phi4 {

const json::Enum<Phi4MMRopeType>& json_description(const Phi4MMRopeType*) {
    static const json::Enum<Phi4MMRopeType> e("Phi4MMRopeType", {
        {Phi4MMRopeType::LongRope, {"longrope"}},
        {Phi4MMRopeType::Default, {"default"}},
    });
    return e;
}

const json::Record<Phi4MMRopeScalingConfig>& json_description(const Phi4MMRopeScalingConfig*) {
    using C = Phi4MMRopeScalingConfig;
    static const json::Record<C> r("Phi4MMRopeScalingConfig", {
        json::field("short_factor", &C::short_factor),
        json::field("long_factor", &C::long_factor),
        json::field("type", &C::type),
    });
    return r;
}

const json::Record<Phi4MMImageEmbedConfig>& json_description(const Phi4MMImageEmbedConfig*) {
    using C = Phi4MMImageEmbedConfig;
    static const json::Record<C> r("Phi4MMImageEmbedConfig", {
        json::field("n_embd", &C::n_embd),
        json::field("crop_size", &C::crop_size),
        json::field("embedding_cls", &C::embedding_cls),
        json::field("enable_gradient_checkpointing", &C::enable_gradient_checkpointing),
        json::field("hd_transform_order", &C::hd_transform_order),
        json::field("image_token_compression_cls", &C::image_token_compression_cls),
        json::field("projection_cls", &C::projection_cls),
        json::field("use_hd_transform", &C::use_hd_transform),
        json::field("with_learnable_separator", &C::with_learnable_separator),
    });
    return r;
}

const json::Record<Phi4MMAudioEmbedConfig>& json_description(const Phi4MMAudioEmbedConfig*) {
    using C = Phi4MMAudioEmbedConfig;
    static const json::Record<C> r("Phi4MMAudioEmbedConfig", {
        json::field("n_embd", &C::n_embd),
        json::field("compression_rate", &C::compression_rate),
        json::field("downsample_rate", &C::downsample_rate),
        json::field("embedding_cls", &C::embedding_cls),
        json::field("projection_cls", &C::projection_cls),
    });
    return r;
}

const json::Record<Phi4MMEmbdLayerConfig>& json_description(const Phi4MMEmbdLayerConfig*) {
    using C = Phi4MMEmbdLayerConfig;
    static const json::Record<C> r("Phi4MMEmbdLayerConfig", {
        json::field("image_embd_layer", &C::image_embd_layer),
        json::field("audio_embd_layer", &C::audio_embd_layer),
    });
    return r;
}

const json::Record<Phi4MMImgProcessorConfig>& json_description(const Phi4MMImgProcessorConfig*) {
    using C = Phi4MMImgProcessorConfig;
    static const json::Record<C> r("Phi4MMImgProcessorConfig", {
        json::field("layer_idx", &C::layer_idx),
        json::field("type_feature", &C::type_feature),
    });
    return r;
}

const json::Record<StaticLoraConfig>& json_description(const StaticLoraConfig*) {
    using C = StaticLoraConfig;
    static const json::Record<C> r("StaticLoraConfig", {
        json::field("layer", &C::layer),
        json::field("lora_alpha", &C::lora_alpha),
        json::field("r", &C::r),
    });
    return r;
}

const json::Record<EncoderEmbeddingConfig>& json_description(const EncoderEmbeddingConfig*) {
    using C = EncoderEmbeddingConfig;
    static const json::Record<C> r("EncoderEmbeddingConfig", {json::field("input_size", &C::input_size)});
    return r;
}

const json::Record<NemoConvConfig>& json_description(const NemoConvConfig*) {
    using C = NemoConvConfig;
    const C d{};
    static const json::Record<C> r("NemoConvConfig", {
        json::field("subsampling", &C::subsampling).or_default(d.subsampling),
        json::field("subsampling_factor", &C::subsampling_factor).or_default(d.subsampling_factor),
        json::field("feat_in", &C::feat_in).or_default(d.feat_in),
        json::field("feat_out", &C::feat_out).or_default(d.feat_out),
        json::field("conv_channels", &C::conv_channels).or_default(d.conv_channels),
        json::field("subsampling_conv_chunking_factor", &C::subsampling_conv_chunking_factor)
            .or_default(d.subsampling_conv_chunking_factor),
        json::field("activation", &C::activation).or_default(d.activation),
        json::field("is_causal", &C::is_causal).or_default(d.is_causal),
    });
    return r;
}

const json::Record<RelativeAttentionBiasArgs>& json_description(const RelativeAttentionBiasArgs*) {
    using C = RelativeAttentionBiasArgs;
    static const json::Record<C> r("RelativeAttentionBiasArgs", {
        json::field("t5_bias_max_distance", &C::t5_bias_max_distance),
        json::field("t5_bias_symmetric", &C::t5_bias_symmetric),
        json::field("type", &C::tp),
    });
    return r;
}

const json::Record<ConformerEncoderConfig>& json_description(const ConformerEncoderConfig*) {
    using C = ConformerEncoderConfig;
    const C d{};
    static const json::Record<C> r("ConformerEncoderConfig", {
        json::field("input_size", &C::input_size),
        json::field("chunk_size", &C::chunk_size),
        json::field("left_chunk", &C::left_chunk),
        json::field("num_lang", &C::num_lang),
        json::field("attention_dim", &C::attention_dim).or_default(d.attention_dim),
        json::field("attention_heads", &C::attention_heads).or_default(d.attention_heads),
        json::field("linear_units", &C::linear_units).or_default(d.linear_units),
        json::field("num_blocks", &C::num_blocks).or_default(d.num_blocks),
        json::field("input_layer", &C::input_layer).or_default(d.input_layer),
        json::field("causal", &C::causal).or_default(d.causal),
        json::field("batch_norm", &C::batch_norm).or_default(d.batch_norm),
        json::field("ext_pw_out_channel", &C::ext_pw_out_channel).or_default(d.ext_pw_out_channel),
        json::field("ext_pw_kernel_size", &C::ext_pw_kernel_size).or_default(d.ext_pw_kernel_size),
        json::field("depthwise_seperable_out_channel", &C::depthwise_seperable_out_channel)
            .or_default(d.depthwise_seperable_out_channel),
        json::field("depthwise_multiplier", &C::depthwise_multiplier).or_default(d.depthwise_multiplier),
        json::field("chunk_se", &C::chunk_se).or_default(d.chunk_se),
        json::field("kernel_size", &C::kernel_size).or_default(d.kernel_size),
        json::field("activation", &C::activation).or_default(d.activation),
        json::field("conv_activation", &C::conv_activation).or_default(d.conv_activation),
        json::field("conv_glu_type", &C::conv_glu_type).or_default(d.conv_glu_type),
        json::field("bias_in_glu", &C::bias_in_glu).or_default(d.bias_in_glu),
        json::field("linear_glu_in_convm", &C::linear_glu_in_convm).or_default(d.linear_glu_in_convm),
        json::field("attention_glu_type", &C::attention_glu_type).or_default(d.attention_glu_type),
        json::field("export", &C::export_).or_default(d.export_),
        json::field("extra_layer_output_idx", &C::extra_layer_output_idx).or_default(d.extra_layer_output_idx),
        json::field("relative_attention_bias_args", &C::relative_attention_bias_args),
        json::field("time_reduction", &C::time_reduction).or_default(d.time_reduction),
        json::field("nemo_conv_settings", &C::nemo_conv_settings),
        json::field("replication_pad_for_subsample_embedding", &C::replication_pad_for_subsample_embedding)
            .or_default(d.replication_pad_for_subsample_embedding),
        json::field("attention_group_size", &C::attention_group_size).or_default(d.attention_group_size),
        json::field("encoder_embedding_config", &C::encoder_embedding_config),
    });
    return r;
}

const json::Record<Phi4MMAudioConfig>& json_description(const Phi4MMAudioConfig*) {
    using C = Phi4MMAudioConfig;
    static const json::Record<C> r("Phi4MMAudioConfig", {
        json::field("config", &C::config),
        json::field("name", &C::name),
    });
    return r;
}

const json::Record<Phi4MMConfig>& json_description(const Phi4MMConfig*) {
    using C = Phi4MMConfig;
    static const json::Record<C> r("Phi4MMConfig", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("resid_pdrop", &C::resid_pdrop),
        json::field("embd_pdrop", &C::embd_pdrop),
        json::field("attention_dropout", &C::attention_dropout),
        json::field("hidden_act", &C::hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
        json::field("initializer_range", &C::initializer_range),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("use_cache", &C::use_cache),
        json::field("tie_word_embeddings", &C::tie_word_embeddings),
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("partial_rotary_factor", &C::partial_rotary_factor),
        json::field("bos_token_id", &C::bos_token_id),
        json::field("eos_token_id", &C::eos_token_id),
        json::field("pad_token_id", &C::pad_token_id),
        json::field("image_input_id", &C::image_input_id),
        json::field("sliding_window", &C::sliding_window),
        json::field("embd_layer", &C::embd_layer),
        json::field("img_processor", &C::img_processor),
        json::field("audio_processor", &C::audio_processor),
        json::field("vision_lora", &C::vision_lora),
        json::field("speech_lora", &C::speech_lora),
        json::field("quantization_config", &C::quantization_config),
    });
    return r;
}

std::uint64_t Phi4MMConfig::head_dim() const {
    if (num_attention_heads == 0) base::fail("Phi4MMConfig: `num_attention_heads` must be at least 1");
    return hidden_size / num_attention_heads;
}

std::uint64_t Phi4MMConfig::num_kv_heads() const {
    const std::uint64_t heads = num_key_value_heads.value_or(num_attention_heads);
    if (heads == 0)
        base::fail("Phi4MMConfig: `{}` must be at least 1",
                   num_key_value_heads ? "num_key_value_heads" : "num_attention_heads");
    return heads;
}

}  // namespace velto_nimbrel_core::vision_models::phi4
