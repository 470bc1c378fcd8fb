#include "velto-nimbrel-core/embedding_models/embedding_gemma/config.hpp"

namespace velto_nimbrel_core::embedding_models::embedding_gemma {

const json::Record<EmbeddingGemmaConfig>& json_description(const EmbeddingGemmaConfig*) {
    using C = EmbeddingGemmaConfig;
    static const json::Record<C> r("EmbeddingGemmaConfig", {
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
        json::field("rope_local_base_freq", &C::rope_local_base_freq).or_default(10000.0),
        json::field("sliding_window_pattern", &C::sliding_window_pattern).or_default(6),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("use_bidirectional_attention", &C::use_bidirectional_attention),
    });
    return r;
}

}  // namespace velto_nimbrel_core::embedding_models::embedding_gemma
