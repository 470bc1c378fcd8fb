#include "velto-nimbrel-core/models/mistral/config.hpp"

namespace velto_nimbrel_core::models::mistral {

const json::Enum<MistralRopeType>& json_description(const MistralRopeType*) {
    static const json::Enum<MistralRopeType> e("MistralRopeType", {
        {MistralRopeType::Default, {"default"}},
        {MistralRopeType::Yarn, {"yarn"}},
    });
    return e;
}

const json::Record<MistralRopeParameters>& json_description(const MistralRopeParameters*) {
    using C = MistralRopeParameters;
    static const json::Record<C> r("MistralRopeParameters", {
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_type", &C::rope_type).or_default(MistralRopeType::Default),
        json::field("factor", &C::factor),
        json::field("beta_fast", &C::beta_fast),
        json::field("beta_slow", &C::beta_slow),
        json::field("mscale", &C::mscale),
        json::field("mscale_all_dim", &C::mscale_all_dim),
        json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
    });
    return r;
}

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("num_key_value_heads", &C::num_key_value_heads),
        json::field("hidden_act", &C::hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("rope_theta", &C::rope_theta).or_default(10000.0),
        json::field("rope_parameters", &C::rope_parameters).or_default(),
        json::field("sliding_window", &C::sliding_window),
        json::field("head_dim", &C::head_dim),
        json::field("quantization_config", &C::quantization_config),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(false),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::mistral
