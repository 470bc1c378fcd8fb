#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"

namespace velto_nimbrel_core::vision_models::gemma3n {

namespace {

using layers::Activation;
using Helper = std::variant<std::uint64_t, std::vector<std::uint64_t>>;

const json::Kind<Helper>& helper_kind() {
    static const json::Kind<Helper> k = json::untagged<Helper>("IntermediateSizeHelper");
    return k;
}

IntermediateSize from_helper(Helper h) {
    IntermediateSize out;
    if (auto* one = std::get_if<std::uint64_t>(&h)) out.value = *one;
    else out.value = std::move(std::get<std::vector<std::uint64_t>>(h));
    return out;
}

void write_intermediate_size(json::Sink& out, const IntermediateSize& s) {
    const auto list = json::kind<std::vector<std::uint64_t>>();
    if (const auto* one = std::get_if<std::uint64_t>(&s.value)) {
        out.u64(*one);
    } else if (const auto* per_layer = std::get_if<std::vector<std::uint64_t>>(&s.value)) {
        json::write_to(out, list, *per_layer);
    } else {
        const auto& m = std::get<IntermediateSize::Matformer>(s.value);
        out.begin_object();
        out.key("sliced");
        json::write_to(out, list, m.sliced);
        out.key("full");
        json::write_to(out, list, m.full);
        out.end_object();
    }
}

}  // namespace

json::Kind<IntermediateSize> json_description(const IntermediateSize*) {
    static const json::Kind<IntermediateSize> k = json::custom<IntermediateSize>(
        [](const json::Value& v, IntermediateSize& out) { out = from_helper(json::from_value(helper_kind(), v)); },
        [](json::Reader& in, IntermediateSize& out) {
            Helper h;
            in.read(helper_kind(), h);
            out = from_helper(std::move(h));
        },
        write_intermediate_size);
    return k;
}

const json::Record<Gemma3nTextConfig>& json_description(const Gemma3nTextConfig*) {
    using T = Gemma3nTextConfig;
    static const json::Record<T> r("Gemma3nTextConfig", {
        json::field("attention_bias", &T::attention_bias).or_default(false),
        json::field("head_dim", &T::head_dim).or_default(256u),
        json::field("hidden_activation", &T::hidden_activation)
            .or_default(Activation{Activation::Kind::GeluPytorchTanh}),
        json::field("hidden_size", &T::hidden_size),
        json::field("intermediate_size", &T::intermediate_size),
        json::field("num_attention_heads", &T::num_attention_heads).or_default(8u),
        json::field("num_hidden_layers", &T::num_hidden_layers),
        json::field("num_kv_shared_layers", &T::num_kv_shared_layers),
        json::field("num_key_value_heads", &T::num_key_value_heads).or_default(4u),
        json::field("rms_norm_eps", &T::rms_norm_eps).or_default(1e-6),
        json::field("rope_theta", &T::rope_theta).or_default(1000000.0),
        json::field("vocab_size", &T::vocab_size).or_default(262208u),
        json::field("sliding_window", &T::sliding_window),
        json::field("max_position_embeddings", &T::max_position_embeddings).or_default(131072u),
        json::field("quantization_config", &T::quantization_config),
        json::field("tie_word_embeddings", &T::tie_word_embeddings).or_default(true),
        json::field("rope_local_base_freq", &T::rope_local_base_freq).or_default(10000.0),
        json::field("sliding_window_pattern", &T::sliding_window_pattern).or_default(6u),
        json::field("rope_scaling", &T::rope_scaling),
        json::field("vocab_size_per_layer_input", &T::vocab_size_per_layer_input),
        json::field("hidden_size_per_layer_input", &T::hidden_size_per_layer_input),
        json::field("altup_num_inputs", &T::altup_num_inputs),
        json::field("layer_types", &T::layer_types),
        json::field("altup_active_idx", &T::altup_active_idx),
        json::field("altup_coef_clip", &T::altup_coef_clip),
        json::field("laurel_rank", &T::laurel_rank),
        json::field("altup_correct_scale", &T::altup_correct_scale),
        json::field("activation_sparsity_pattern", &T::activation_sparsity_pattern),
        json::field("final_logit_softcapping", &T::final_logit_softcapping),
    });
    return r;
}

std::vector<std::uint64_t> default_sscp_conv_channel_size() { return {128, 32}; }
std::vector<std::vector<std::uint64_t>> default_sscp_conv_kernel_size() { return {{3, 3}, {3, 3}}; }
std::vector<std::vector<std::uint64_t>> default_sscp_conv_stride_size() { return {{2, 2}, {2, 2}}; }

const json::Record<Gemma3nAudioConfig>& json_description(const Gemma3nAudioConfig*) {
    using A = Gemma3nAudioConfig;
    static const json::Record<A> r("Gemma3nAudioConfig", {
        json::field("input_feat_size", &A::input_feat_size).or_default(80u),
        json::field("hidden_size", &A::hidden_size).or_default(1536u),
        json::field("conf_attention_chunk_size", &A::conf_attention_chunk_size).or_default(12u),
        json::field("conf_attention_context_left", &A::conf_attention_context_left).or_default(13u),
        json::field("conf_attention_context_right", &A::conf_attention_context_right).or_default(0u),
        json::field("conf_attention_invalid_logits_value", &A::conf_attention_invalid_logits_value)
            .or_default(-1000000000.0),
        json::field("conf_attention_logit_cap", &A::conf_attention_logit_cap).or_default(50.0),
        json::field("conf_num_attention_heads", &A::conf_num_attention_heads).or_default(8u),
        json::field("conf_num_hidden_layers", &A::conf_num_hidden_layers).or_default(12u),
        json::field("conf_conv_kernel_size", &A::conf_conv_kernel_size).or_default(5u),
        json::field("conf_reduction_factor", &A::conf_reduction_factor).or_default(4u),
        json::field("conf_residual_weight", &A::conf_residual_weight).or_default(0.5),
        json::field("sscp_conv_channel_size", &A::sscp_conv_channel_size)
            .or_default_with(default_sscp_conv_channel_size),
        json::field("sscp_conv_kernel_size", &A::sscp_conv_kernel_size)
            .or_default_with(default_sscp_conv_kernel_size),
        json::field("sscp_conv_stride_size", &A::sscp_conv_stride_size)
            .or_default_with(default_sscp_conv_stride_size),
        json::field("vocab_size", &A::vocab_size).or_default(128u),
        json::field("sscp_conv_group_norm_eps", &A::sscp_conv_group_norm_eps).or_default(0.001),
        json::field("rms_norm_eps", &A::rms_norm_eps).or_default(1e-6),
        json::field("vocab_offset", &A::vocab_offset).or_default(262272),
    });
    return r;
}

const json::Record<Gemma3nVisionConfig>& json_description(const Gemma3nVisionConfig*) {
    using V = Gemma3nVisionConfig;
    static const json::Record<V> r("Gemma3nVisionConfig", {
        json::field("hidden_size", &V::hidden_size).or_default(2048u),
        json::field("vocab_offset", &V::vocab_offset).or_default(262144),
        json::field("vocab_size", &V::vocab_size).or_default(262400u),
    });
    return r;
}

const json::Record<Gemma3nConfig>& json_description(const Gemma3nConfig*) {
    using C = Gemma3nConfig;
    static const json::Record<C> r("Gemma3nConfig", {
        json::field("text_config", &C::text_config),
        json::field("vision_config", &C::vision_config),
        json::field("audio_config", &C::audio_config),
        json::field("audio_soft_tokens_per_image", &C::audio_soft_tokens_per_image),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
