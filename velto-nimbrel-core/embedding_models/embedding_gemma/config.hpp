#pragma once
// Configuration of an EmbeddingGemma checkpoint (config.json).

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/rope_scaling.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::embedding_models::embedding_gemma {

struct EmbeddingGemmaConfig {
    bool attention_bias = false;
    std::uint64_t head_dim = 0;
    layers::Activation hidden_activation;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t sliding_window = 0;
    std::optional<double> attn_logit_softcapping;
    std::optional<double> final_logit_softcapping;
    std::uint64_t query_pre_attn_scalar = 0;
    std::uint64_t max_position_embeddings = 0;
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
    double rope_local_base_freq = 0;
    std::uint64_t sliding_window_pattern = 0;
    std::optional<vision_models::gemma3::Gemma3RopeScalingConfig> rope_scaling;
    bool use_bidirectional_attention = false;
};
const json::Record<EmbeddingGemmaConfig>& json_description(const EmbeddingGemmaConfig*);

}  // namespace velto_nimbrel_core::embedding_models::embedding_gemma
