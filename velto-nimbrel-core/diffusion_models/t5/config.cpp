#include "velto-nimbrel-core/diffusion_models/t5/config.hpp"

namespace velto_nimbrel_core::diffusion_models::t5 {

using layers::LayerActivation;

T5FeedForwardActivation read_feed_forward_proj(const json::Value& value) {
    if (value.is_null()) return {};
    if (value.is_string() && value.as_string() == "gated-gelu") return {true, {LayerActivation::Kind::NewGelu}};
    if (value.is_string() && value.as_string() == "gated-silu") return {true, {LayerActivation::Kind::Silu}};
    return {false, json::from_value<LayerActivation>(value)};
}

T5FeedForwardActivation feed_forward_activation(const T5Config& config) {
    return config.feed_forward_proj ? read_feed_forward_proj(*config.feed_forward_proj) : T5FeedForwardActivation{};
}

const json::Record<T5Config>& json_description(const T5Config*) {
    using C = T5Config;
    static const json::Record<C> r("T5Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("d_model", &C::d_model),
        json::field("d_kv", &C::d_kv),
        json::field("d_ff", &C::d_ff),
        json::field("num_layers", &C::num_layers),
        json::field("num_decoder_layers", &C::num_decoder_layers),
        json::field("num_heads", &C::num_heads),
        json::field("relative_attention_num_buckets", &C::relative_attention_num_buckets),
        json::field("relative_attention_max_distance", &C::relative_attention_max_distance).or_default(128),
        json::field("dropout_rate", &C::dropout_rate),
        json::field("layer_norm_epsilon", &C::layer_norm_epsilon),
        json::field("initializer_factor", &C::initializer_factor),
        json::field("feed_forward_proj", &C::feed_forward_proj),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(true),
        json::field("is_decoder", &C::is_decoder).or_default(false),
        json::field("is_encoder_decoder", &C::is_encoder_decoder),
        json::field("use_cache", &C::use_cache).or_default(true),
        json::field("pad_token_id", &C::pad_token_id),
        json::field("eos_token_id", &C::eos_token_id),
        json::field("decoder_start_token_id", &C::decoder_start_token_id),
    });
    return r;
}

}  // namespace velto_nimbrel_core::diffusion_models::t5
