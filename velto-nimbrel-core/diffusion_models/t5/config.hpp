#pragma once
// The T5 encoder's config.json and its feed-forward activation.

#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::diffusion_models::t5 {

// The value of feed_forward_proj: "gated-gelu", "gated-silu" or a plain
// activation name.
struct T5FeedForwardActivation {
    bool gated = false;
    layers::LayerActivation activation{};
    bool operator==(const T5FeedForwardActivation&) const = default;
};
// Null gives "gelu" without gating; any other non-string is a type error.
T5FeedForwardActivation read_feed_forward_proj(const json::Value& value);

struct T5Config {
    std::uint64_t vocab_size = 0;
    std::uint64_t d_model = 0;
    std::uint64_t d_kv = 0;
    std::uint64_t d_ff = 0;
    std::uint64_t num_layers = 0;
    std::optional<std::uint64_t> num_decoder_layers;
    std::uint64_t num_heads = 0;
    std::uint64_t relative_attention_num_buckets = 0;
    std::uint64_t relative_attention_max_distance = 128;
    double dropout_rate = 0;
    double layer_norm_epsilon = 0;
    double initializer_factor = 0;
    std::optional<json::Value> feed_forward_proj;  // read by read_feed_forward_proj
    bool tie_word_embeddings = true;
    bool is_decoder = false;
    bool is_encoder_decoder = false;
    bool use_cache = true;
    std::uint64_t pad_token_id = 0;
    std::uint64_t eos_token_id = 0;
    std::optional<std::uint64_t> decoder_start_token_id;
};
const json::Record<T5Config>& json_description(const T5Config*);
// The configured activation (absent or null: plain "gelu").
T5FeedForwardActivation feed_forward_activation(const T5Config& config);

}  // namespace velto_nimbrel_core::diffusion_models::t5
