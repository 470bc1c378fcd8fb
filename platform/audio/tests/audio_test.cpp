// The FFT against a naive DFT; the resampler keeps a tone's frequency.

#include "platform/audio/fft.hpp"
#include "platform/audio/resample.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<float>>& x, int sign) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t t = 0; t < n; ++t) {
            const double a = sign * 2 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            out[k] += std::complex<double>(x[t]) * std::complex<double>(std::cos(a), std::sin(a));
        }
    return out;
}

TEST(Fft, MatchesANaiveDft) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (std::size_t n : {1u, 7u, 400u, 512u, 1024u}) {
        SCOPED_TRACE(n);
        std::vector<std::complex<float>> x(n);
        std::vector<float> real(n);
        for (std::size_t i = 0; i < n; ++i) {
            real[i] = u(rng);
            x[i] = {real[i], u(rng)};
        }
        const audio::Fft fft(n);
        const auto forward = fft.forward(x);
        const auto inverse = fft.inverse(x);
        const auto want_f = naive_dft(x, -1), want_i = naive_dft(x, 1);
        const double tol = 1e-4 * std::sqrt(static_cast<double>(n)) * 4;
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(forward[k].real(), want_f[k].real(), tol) << k;
            EXPECT_NEAR(forward[k].imag(), want_f[k].imag(), tol) << k;
            EXPECT_NEAR(inverse[k].real(), want_i[k].real(), tol) << k;
            EXPECT_NEAR(inverse[k].imag(), want_i[k].imag(), tol) << k;
        }
        const auto half = fft.forward_real(real);
        const auto want_r = naive_dft(std::vector<std::complex<float>>(real.begin(), real.end()), -1);
        ASSERT_EQ(half.size(), n / 2 + 1);
        for (std::size_t k = 0; k < half.size(); ++k) EXPECT_NEAR(std::abs(half[k] - std::complex<float>(want_r[k])), 0, tol);
    }
    EXPECT_THROW(audio::Fft(0), base::Error);
    EXPECT_THROW(audio::Fft(4).forward(std::vector<std::complex<float>>(3)), base::Error);
}

// The strongest bin of a tone, in hertz.
double peak_frequency(const std::vector<float>& x, std::uint32_t rate) {
    const std::size_t n = 4096;
    std::vector<float> frame(x.begin() + static_cast<std::ptrdiff_t>(x.size() / 2 - n / 2),
                             x.begin() + static_cast<std::ptrdiff_t>(x.size() / 2 + n / 2));
    for (std::size_t i = 0; i < n; ++i) frame[i] *= 0.5f - 0.5f * std::cos(2 * std::numbers::pi_v<float> * i / n);
    const auto bins = audio::Fft(n).forward_real(frame);
    std::size_t best = 0;
    for (std::size_t k = 1; k < bins.size(); ++k)
        if (std::abs(bins[k]) > std::abs(bins[best])) best = k;
    return static_cast<double>(best) * rate / n;
}

TEST(Resample, KeepsTheToneAndTheLength) {
    struct Case {
        std::uint32_t from, to;
        double tone;
    };
    for (const Case c : {Case{44100, 16000, 1000}, Case{8000, 16000, 440}, Case{48000, 16000, 3000}}) {
        SCOPED_TRACE(c.from);
        std::vector<float> x(c.from);  // one second
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * c.tone * i / c.from));
        const std::vector<float> y = audio::resample(x, c.from, c.to);
        EXPECT_NEAR(static_cast<double>(y.size()), c.to, 1.0);
        EXPECT_NEAR(peak_frequency(y, c.to), c.tone, 2.0 * c.to / 4096);
        // The amplitude is kept away from the edges.
        float peak = 0;
        for (std::size_t i = y.size() / 4; i < 3 * y.size() / 4; ++i) peak = std::max(peak, std::abs(y[i]));
        EXPECT_NEAR(peak, 0.5f, 0.02f);
    }
    const std::vector<float> clip{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(audio::resample(clip, 16000, 16000), clip) << "a clip at the target rate is left alone";
    EXPECT_TRUE(audio::resample({}, 44100, 16000).empty());
    EXPECT_THROW(audio::resample(clip, 0, 16000), base::Error);
}

}  // namespace
