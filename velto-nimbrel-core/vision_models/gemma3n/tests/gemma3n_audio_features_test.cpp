#include "velto-nimbrel-core/vision_models/gemma3n/audio_processing.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using tensor::Shape;

TEST(Gemma3nAudioFeatures, FrameCountsAndLengths) {
    struct Case {
        std::size_t samples, frame_length;
        bool overdrive;
        std::size_t frames, fft;
    };
    const Case cases[] = {
        {16000, 512, true, 97, 1024}, {512, 512, true, 0, 1024}, {513, 512, true, 1, 1024},
        {16000, 400, false, 98, 512},
    };
    for (const Case& c : cases) {
        AudioFeatureParams p;
        p.frame_length = c.frame_length;
        p.fft_overdrive = c.overdrive;
        EXPECT_EQ(p.fft_length(), c.fft);
        if (c.fft < 2) continue;
        const std::vector<float> clip(c.samples, 0.1f);
        const auto [mel, mask] = extract_audio_features(clip, 16000, 1, p, tensor::Device::cpu());
        EXPECT_EQ(mel.shape(), (Shape{1, c.frames, 128})) << c.samples;
        EXPECT_EQ(mask.shape(), (Shape{1, c.frames}));
    }
}

TEST(Gemma3nAudioFeatures, SilenceSitsAtTheFloorAndNormalisationSkipsZeroDeviations) {
    AudioFeatureParams p;
    const std::vector<float> silence(2 * 1000, 0.0f);  // stereo, 1000 frames
    const auto [mel, mask] = extract_audio_features(silence, 16000, 2, p, tensor::Device::cpu());
    for (float v : mel.to_vec<float>()) EXPECT_NEAR(v, std::log(1e-5f), 1e-5f);
    for (float v : mask.to_vec<float>()) EXPECT_EQ(v, 0.0f);
    p.per_bin_mean = std::vector<double>{1.0, 2.0};
    p.per_bin_stddev = std::vector<double>{0.0, 2.0};
    const auto [norm, m2] = extract_audio_features(silence, 16000, 2, p, tensor::Device::cpu());
    const auto v = norm.to_vec<float>();
    EXPECT_NEAR(v[0], std::log(1e-5f) - 1.0f, 1e-5f);
    EXPECT_NEAR(v[1], (std::log(1e-5f) - 2.0f) / 2.0f, 1e-5f);
    EXPECT_NEAR(v[2], std::log(1e-5f), 1e-5f);
}

TEST(Gemma3nAudioFeatures, TransformMatchesTheDefinition) {
    std::vector<std::complex<float>> x(16);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = {std::sin(0.7f * i) + 0.1f * i, 0.0f};
    auto y = x;
    fft_in_place(y);
    for (std::size_t k = 0; k < x.size(); ++k) {
        std::complex<double> s = 0;
        for (std::size_t n = 0; n < x.size(); ++n)
            s += std::complex<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / x.size());
        EXPECT_NEAR(y[k].real(), s.real(), 1e-4);
        EXPECT_NEAR(y[k].imag(), s.imag(), 1e-4);
    }
}

TEST(Gemma3nAudioFeatures, ResamplingKeepsLengthAndTone) {
    // One second of 1 kHz at 48 kHz becomes 16000 samples of the same tone.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
    const auto out = resample(tone, 48000, 16000);
    ASSERT_EQ(out.size(), 16000u);
    double err = 0;
    for (std::size_t i = 1000; i < 15000; ++i)
        err = std::max(err, std::abs(out[i] - std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0)));
    EXPECT_LT(err, 0.02);
    AudioFeatureParams p;
    const auto [a, ma] = extract_audio_features(tone, 48000, 1, p, tensor::Device::cpu());
    EXPECT_EQ(a.dim(1), 97u);
}

TEST(Gemma3nAudioFeatures, RefusedSettings) {
    PreProcessorConfig c;
    c.hop_length = 0;
    EXPECT_THROW(AudioFeatureParams::from_config(c), base::Error);
    c.hop_length = 160;
    c.dither = std::numeric_limits<double>::infinity();
    EXPECT_THROW(AudioFeatureParams::from_config(c), base::Error);
    c.dither = 0.0;
    c.fft_overdrive = false;
    c.frame_length = 400;
    EXPECT_EQ(AudioFeatureParams::from_config(c).fft_length(), 512u);
    EXPECT_EQ(mel_filter_bank(AudioFeatureParams::from_config(c))[0].size(), 257u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
