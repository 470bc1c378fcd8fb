#include "velto-nimbrel-core/models/phi3/config.hpp"

namespace velto_nimbrel_core::models::phi3 {

const json::Record<Config>& json_description(const Config*) {
    static const json::Record<Config> r("Config", {
        json::field("vocab_size", &Config::vocab_size),
        json::field("hidden_act", &Config::hidden_act),
        json::field("hidden_size", &Config::hidden_size),
        json::field("intermediate_size", &Config::intermediate_size),
        json::field("num_hidden_layers", &Config::num_hidden_layers),
        json::field("num_attention_heads", &Config::num_attention_heads),
        json::field("num_key_value_heads", &Config::num_key_value_heads),
        json::field("rms_norm_eps", &Config::rms_norm_eps),
        json::field("rope_theta", &Config::rope_theta),
        json::field("bos_token_id", &Config::bos_token_id),
        json::field("eos_token_id", &Config::eos_token_id),
        json::field("rope_scaling", &Config::rope_scaling, json::optional(phi_rope_scaling_kind())),
        json::field("max_position_embeddings", &Config::max_position_embeddings),
        json::field("sliding_window", &Config::sliding_window),
        json::field("original_max_position_embeddings", &Config::original_max_position_embeddings),
        json::field("quantization_config", &Config::quantization_config),
        json::field("tie_word_embeddings", &Config::tie_word_embeddings).or_default(false),
        json::field("partial_rotary_factor", &Config::partial_rotary_factor),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::phi3
