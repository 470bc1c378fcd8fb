#include "velto-nimbrel-core/vision_models/voxtral/config.hpp"

namespace velto_nimbrel_core::vision_models::voxtral {

const json::Record<AudioEncodingArgs>& json_description(const AudioEncodingArgs*) {
    using C = AudioEncodingArgs;
    static const json::Record<C> r("AudioEncodingArgs", {
        json::field("sampling_rate", &C::sampling_rate),
        json::field("frame_rate", &C::frame_rate),
        json::field("num_mel_bins", &C::num_mel_bins),
        json::field("hop_length", &C::hop_length),
        json::field("window_size", &C::window_size),
        json::field("global_log_mel_max", &C::global_log_mel_max),
    });
    return r;
}

const json::Record<WhisperEncoderArgs>& json_description(const WhisperEncoderArgs*) {
    using C = WhisperEncoderArgs;
    static const json::Record<C> r("WhisperEncoderArgs", {
        json::field("audio_encoding_args", &C::audio_encoding_args),
        json::field("dim", &C::dim),
        json::field("n_layers", &C::n_layers),
        json::field("head_dim", &C::head_dim),
        json::field("hidden_dim", &C::hidden_dim),
        json::field("n_heads", &C::n_heads),
        json::field("use_biases", &C::use_biases).or_default(false),
        json::field("causal", &C::causal).or_default(true),
        json::field("rope_theta", &C::rope_theta).or_default(1000000.0),
        json::field("norm_eps", &C::norm_eps).or_default(0.00001),
        json::field("sliding_window", &C::sliding_window),
        json::field("n_kv_heads", &C::n_kv_heads),
    });
    return r;
}

const json::Record<DownsampleArgs>& json_description(const DownsampleArgs*) {
    using C = DownsampleArgs;
    static const json::Record<C> r("DownsampleArgs", {
        json::field("downsample_factor", &C::downsample_factor),
    });
    return r;
}

const json::Record<WhisperModelArgs>& json_description(const WhisperModelArgs*) {
    using C = WhisperModelArgs;
    static const json::Record<C> r("WhisperModelArgs", {
        json::field("encoder_args", &C::encoder_args),
        json::field("downsample_args", &C::downsample_args),
    });
    return r;
}

const json::Record<VoxtralMultimodalConfig>& json_description(const VoxtralMultimodalConfig*) {
    using C = VoxtralMultimodalConfig;
    static const json::Record<C> r("VoxtralMultimodalConfig", {
        json::field("whisper_model_args", &C::whisper_model_args),
    });
    return r;
}

const json::Record<VoxtralConfig>& json_description(const VoxtralConfig*) {
    using C = VoxtralConfig;
    static const json::Record<C> r("VoxtralConfig", {
        json::field("dim", &C::dim),
        json::field("n_layers", &C::n_layers),
        json::field("head_dim", &C::head_dim),
        json::field("hidden_dim", &C::hidden_dim),
        json::field("n_heads", &C::n_heads),
        json::field("n_kv_heads", &C::n_kv_heads),
        json::field("use_biases", &C::use_biases).or_default(false),
        json::field("rope_theta", &C::rope_theta).or_default(1000000.0),
        json::field("norm_eps", &C::norm_eps).or_default(0.00001),
        json::field("vocab_size", &C::vocab_size),
        json::field("tied_embeddings", &C::tied_embeddings).or_default(true),
        json::field("sliding_window", &C::sliding_window),
        json::field("model_max_length", &C::model_max_length),
        json::field("multimodal", &C::multimodal),
        json::field("ada_rms_norm_t_cond", &C::ada_rms_norm_t_cond).or_default(false),
        json::field("ada_rms_norm_t_cond_dim", &C::ada_rms_norm_t_cond_dim).or_default(32),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models::voxtral
