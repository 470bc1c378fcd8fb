#pragma once
// Log-mel features of one audio clip for the Gemma 3n audio encoder: mono
// mix, gain, dither, resampling, framing with pre-emphasis and a periodic
// Hann window, magnitude spectrum, mel filter bank, log above a floor and
// per-bin normalisation.
//
//   auto p = AudioFeatureParams::from_config(preprocessor_config);
//   auto [mel, mask] = extract_audio_features(samples, 44100, 2, p, device);   // [1, T, 128], [1, T]

#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include "platform/tensor/tensor.hpp"

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

struct AudioFeatureParams {
    std::uint32_t sampling_rate = 16000;
    std::size_t feature_size = 128;
    std::size_t frame_length = 512;
    std::size_t hop_length = 160;
    bool fft_overdrive = true;
    float preemphasis = 0.97f;
    std::optional<double> min_frequency, max_frequency;
    float mel_floor = 1e-5f;
    float dither = 0.0f;
    float input_scale_factor = 1.0f;
    std::optional<std::vector<double>> per_bin_mean, per_bin_stddev;

    // The configuration's values, defaults where absent; a hop of 0 or an
    // infinite dither fails naming the key.
    static AudioFeatureParams from_config(const PreProcessorConfig& config);
    // The transform length: the frame length's power of two, doubled with overdrive.
    std::size_t fft_length() const;
};

// The mel filter bank [mels][bins] of the parameters.
std::vector<std::vector<float>> mel_filter_bank(const AudioFeatureParams& p);

// In-place forward transform without scaling.
void fft_in_place(std::vector<std::complex<float>>& x);

// Windowed-sinc resampling of a mono clip from `from` to `to` Hz.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

// Interleaved samples -> features [1, T, mels] and a zero frame mask [1, T], F32.
std::pair<tensor::Tensor, tensor::Tensor> extract_audio_features(std::span<const float> samples,
                                                                 std::uint32_t sample_rate, std::uint16_t channels,
                                                                 const AudioFeatureParams& params,
                                                                 const tensor::Device& device);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
