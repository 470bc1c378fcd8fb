#pragma once
// Configuration of a Voxtral checkpoint (params.json, with the short Mistral-
// layout keys): the language model and the Whisper-style audio encoder.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::vision_models::voxtral {

// How audio becomes encoder input.
struct AudioEncodingArgs {
    std::uint32_t sampling_rate = 0;
    double frame_rate = 0;
    std::uint64_t num_mel_bins = 0;
    std::uint64_t hop_length = 0;
    std::uint64_t window_size = 0;
    double global_log_mel_max = 0;
};
const json::Record<AudioEncodingArgs>& json_description(const AudioEncodingArgs*);

// The Whisper-style audio encoder.
struct WhisperEncoderArgs {
    AudioEncodingArgs audio_encoding_args{};
    std::uint64_t dim = 0;
    std::uint64_t n_layers = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t hidden_dim = 0;
    std::uint64_t n_heads = 0;
    bool use_biases = false;
    bool causal = false;
    double rope_theta = 0;
    double norm_eps = 0;
    std::optional<std::uint64_t> sliding_window;
    std::uint64_t n_kv_heads = 0;
};
const json::Record<WhisperEncoderArgs>& json_description(const WhisperEncoderArgs*);

struct DownsampleArgs {
    std::uint64_t downsample_factor = 0;
};
const json::Record<DownsampleArgs>& json_description(const DownsampleArgs*);

struct WhisperModelArgs {
    WhisperEncoderArgs encoder_args{};
    DownsampleArgs downsample_args{};
};
const json::Record<WhisperModelArgs>& json_description(const WhisperModelArgs*);

// The "multimodal" object: the audio side.
struct VoxtralMultimodalConfig {
    WhisperModelArgs whisper_model_args{};
};
const json::Record<VoxtralMultimodalConfig>& json_description(const VoxtralMultimodalConfig*);

struct VoxtralConfig {
    std::uint64_t dim = 0;
    std::uint64_t n_layers = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t hidden_dim = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t n_kv_heads = 0;
    bool use_biases = false;
    double rope_theta = 0;
    double norm_eps = 0;
    std::uint64_t vocab_size = 0;
    bool tied_embeddings = false;
    std::optional<std::uint64_t> sliding_window;
    std::uint64_t model_max_length = 0;
    VoxtralMultimodalConfig multimodal{};
    bool ada_rms_norm_t_cond = false;
    std::uint64_t ada_rms_norm_t_cond_dim = 0;
};
const json::Record<VoxtralConfig>& json_description(const VoxtralConfig*);

}  // namespace velto_nimbrel_core::vision_models::voxtral
