#include "velto-nimbrel-core/vision_models/gemma3n/audio_processing.hpp"

#include "platform/audio/fft.hpp"
#include "platform/audio/resample.hpp"
#include "platform/base/error.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::Shape;
using tensor::Tensor;

namespace {

float mel_of(double hz) { return 2595.0f * std::log10(1.0f + static_cast<float>(hz) / 700.0f); }

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

}  // namespace

AudioFeatureParams AudioFeatureParams::from_config(const PreProcessorConfig& c) {
    AudioFeatureParams p;
    if (c.sampling_rate) p.sampling_rate = static_cast<std::uint32_t>(*c.sampling_rate);
    if (c.feature_size) p.feature_size = *c.feature_size;
    if (c.frame_length) p.frame_length = *c.frame_length;
    if (c.hop_length) p.hop_length = *c.hop_length;
    if (c.fft_overdrive) p.fft_overdrive = *c.fft_overdrive;
    if (c.preemphasis) p.preemphasis = static_cast<float>(*c.preemphasis);
    p.min_frequency = c.min_frequency;
    p.max_frequency = c.max_frequency;
    if (c.mel_floor) p.mel_floor = static_cast<float>(*c.mel_floor);
    if (c.dither) p.dither = static_cast<float>(*c.dither);
    if (c.input_scale_factor) p.input_scale_factor = static_cast<float>(*c.input_scale_factor);
    p.per_bin_mean = c.per_bin_mean;
    p.per_bin_stddev = c.per_bin_stddev;
    if (p.hop_length == 0) throw base::Error("hop_length must be at least 1, got 0");
    if (!std::isfinite(p.dither)) throw base::Error("dither must be finite");
    if (p.sampling_rate == 0) throw base::Error("sampling_rate must be at least 1, got 0");
    return p;
}

std::size_t AudioFeatureParams::fft_length() const {
    std::size_t n = 1;
    while (n < frame_length) n *= 2;
    return fft_overdrive ? n * 2 : n;
}

std::vector<std::vector<float>> mel_filter_bank(const AudioFeatureParams& p) {
    const std::size_t n = p.fft_length(), bins = n / 2 + 1, m = p.feature_size;
    const float lo = p.min_frequency ? mel_of(*p.min_frequency) : std::bit_cast<float>(std::uint32_t{0x43392B2B});
    const float hi = p.max_frequency ? mel_of(*p.max_frequency) : std::bit_cast<float>(std::uint32_t{0x452E2FA7});
    std::vector<float> hz(m + 2);
    for (std::size_t j = 0; j < m + 2; ++j) {
        const float q = lo + static_cast<float>(j) * (hi - lo) / static_cast<float>(m + 1);
        hz[j] = (std::pow(10.0f, q / 2595.0f) - 1.0f) * 700.0f;
    }
    std::vector<std::vector<float>> bank(m, std::vector<float>(bins, 0.0f));
    for (std::size_t f = 0; f < m; ++f) {
        const float left = hz[f], centre = hz[f + 1], right = hz[f + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            const float fk = static_cast<float>(k) * static_cast<float>(p.sampling_rate) / static_cast<float>(n);
            if (left < centre && left <= fk && fk <= centre)
                bank[f][k] = (fk - left) / (centre - left);
            else if (centre < fk && fk <= right)
                bank[f][k] = (right - fk) / (right - centre);
        }
    }
    return bank;
}

void fft_in_place(std::vector<std::complex<float>>& x) {
    if (x.empty()) return;
    x = ::audio::Fft(x.size()).forward(x);
}

std::vector<float> resample(std::span<const float> in, std::uint32_t from, std::uint32_t to) {
    return ::audio::resample(in, from, to);
}

std::pair<Tensor, Tensor> extract_audio_features(std::span<const float> samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels, const AudioFeatureParams& p,
                                                 const tensor::Device& device) {
    if (p.hop_length == 0) throw base::Error("hop_length must be at least 1, got 0");
    if (!std::isfinite(p.dither)) throw base::Error("dither must be finite");
    // Mono, gain, dither.
    std::vector<float> x;
    if (channels > 1) {
        const std::size_t frames = samples.size() / channels;
        x.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
            x[i] = sum / static_cast<float>(channels);
        }
    } else {
        x.assign(samples.begin(), samples.end());
    }
    for (float& v : x) v *= p.input_scale_factor;
    if (p.dither > 0.0f) {
        std::normal_distribution<double> normal(0.0, 1.0);
        for (float& v : x) v += p.dither * static_cast<float>(normal(thread_rng()));
    }
    if (sample_rate != p.sampling_rate) x = resample(x, sample_rate, p.sampling_rate);

    const std::size_t n = x.size(), l = p.frame_length, h = p.hop_length, m = p.feature_size;
    const std::size_t frames = n > l ? (n - l - 1) / h + 1 : 0;
    const std::size_t fft = p.fft_length(), bins = fft / 2 + 1;
    std::vector<float> window(l);
    for (std::size_t i = 0; i < l; ++i)
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / l)));
    const auto bank = mel_filter_bank(p);
    std::vector<float> out;
    out.reserve(frames * m);
    const ::audio::Fft plan(fft);
    std::vector<float> buf(fft);
    std::vector<float> mag(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* s = x.data() + t * h;
        std::fill(buf.begin(), buf.end(), 0.0f);
        for (std::size_t i = 0; i < l; ++i) {
            const float y = i == 0 ? (1.0f - p.preemphasis) * s[0] : s[i] - p.preemphasis * s[i - 1];
            buf[i] = y * window[i];
        }
        const std::vector<std::complex<float>> spectrum = plan.forward_real(buf);
        for (std::size_t k = 0; k < bins; ++k) mag[k] = std::abs(spectrum[k]);
        for (std::size_t f = 0; f < m; ++f) {
            float e = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) e += bank[f][k] * mag[k];
            float v = std::isnan(e) ? std::log(p.mel_floor) : std::log(std::max(e, p.mel_floor));
            if (p.per_bin_mean && f < p.per_bin_mean->size()) v -= static_cast<float>((*p.per_bin_mean)[f]);
            if (p.per_bin_stddev && f < p.per_bin_stddev->size()) {
                const auto sd = static_cast<float>((*p.per_bin_stddev)[f]);
                if (sd != 0.0f) v /= sd;
            }
            out.push_back(v);
        }
    }
    Tensor features = frames == 0 ? tensor::zeros(Shape{1, 0, m}, tensor::DType::F32, device)
                                  : tensor::from_vector(out, Shape{1, frames, m}, device);
    return {features, tensor::zeros(Shape{1, frames}, tensor::DType::F32, device)};
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
