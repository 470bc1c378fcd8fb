#include "velto-nimbrel-core/models/llama/config.hpp"

namespace velto_nimbrel_core::models::llama {

const json::Record<Config>& json_description(const Config*) {
    using C = Config;
    static const json::Record<C> r("Config", {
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
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::llama
