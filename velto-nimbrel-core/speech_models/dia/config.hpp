#pragma once
// Configuration of a Dia text-to-speech checkpoint (config.json). The automatic
// loader also takes a successful read as the sign of a Dia checkpoint.

#include "platform/json/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velto_nimbrel_core::speech_models::dia {

struct EncoderConfig {
    std::uint64_t n_layer = 0;
    std::uint64_t n_embd = 0;
    std::uint64_t n_hidden = 0;
    std::uint64_t n_head = 0;
    std::uint64_t head_dim = 0;
};
const json::Record<EncoderConfig>& json_description(const EncoderConfig*);

struct DecoderConfig {
    std::uint64_t n_layer = 0;
    std::uint64_t n_embd = 0;
    std::uint64_t n_hidden = 0;
    std::uint64_t gqa_query_heads = 0;
    std::uint64_t kv_heads = 0;
    std::uint64_t gqa_head_dim = 0;
    std::uint64_t cross_query_heads = 0;
    std::uint64_t cross_head_dim = 0;
};
const json::Record<DecoderConfig>& json_description(const DecoderConfig*);

// The model's architecture.
struct ModelConfig {
    EncoderConfig encoder{};
    DecoderConfig decoder{};
    std::uint64_t src_vocab_size = 0;
    std::uint64_t tgt_vocab_size = 0;
    double normalization_layer_epsilon = 0;
    std::string weight_dtype;
    float rope_min_timescale = 0;
    float rope_max_timescale = 0;
};
const json::Record<ModelConfig>& json_description(const ModelConfig*);

// The layout of text and audio tokens.
struct DataConfig {
    std::uint64_t text_length = 0;
    std::uint64_t audio_length = 0;
    std::uint64_t channels = 0;
    std::int32_t text_pad_value = 0;
    std::int32_t audio_eos_value = 0;
    std::int32_t audio_pad_value = 0;
    std::int32_t audio_bos_value = 0;
    std::vector<std::int32_t> delay_pattern;
};
const json::Record<DataConfig>& json_description(const DataConfig*);

struct DiaConfig {
    std::string version;
    ModelConfig model{};
    DataConfig data{};
};
const json::Record<DiaConfig>& json_description(const DiaConfig*);

}  // namespace velto_nimbrel_core::speech_models::dia
