#pragma once
// Discrete Fourier transforms of any length (mixed radix, so lengths such as
// 400 need no padding), single precision.
//
//     audio::Fft fft(400);                      // plan once, reuse
//     std::vector<std::complex<float>> spectrum = fft.forward_real(frame);   // 201 bins
//
// A plan holds no state between calls beyond its twiddle factors; one plan
// may be used by one thread at a time.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace audio {

class Fft {
public:
    // Throws base::Error for a length of 0.
    explicit Fft(std::size_t n);
    ~Fft();
    Fft(Fft&&) noexcept;
    Fft& operator=(Fft&&) noexcept;

    std::size_t size() const { return n_; }
    // X[k] = sum_t x[t] e^(-2 pi i k t / n); `input` holds n values.
    std::vector<std::complex<float>> forward(std::span<const std::complex<float>> input) const;
    // The inverse without the 1/n factor.
    std::vector<std::complex<float>> inverse(std::span<const std::complex<float>> input) const;
    // The first n/2 + 1 bins of the transform of n real values.
    std::vector<std::complex<float>> forward_real(std::span<const float> input) const;

private:
    struct Plans;
    std::size_t n_;
    std::unique_ptr<Plans> plans_;
};

}  // namespace audio
