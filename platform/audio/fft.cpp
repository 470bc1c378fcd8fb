#include "platform/audio/fft.hpp"

#include "platform/base/error.hpp"

#include <kissfft/kiss_fft.h>

#include <cstdlib>

namespace audio {

struct Fft::Plans {
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    ~Plans() {
        kiss_fft_free(forward);
        kiss_fft_free(inverse);
    }
};

Fft::Fft(std::size_t n) : n_(n), plans_(std::make_unique<Plans>()) {
    if (n == 0) throw base::Error("An FFT needs a length of at least 1.");
    plans_->forward = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    plans_->inverse = kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    if (!plans_->forward || !plans_->inverse) throw base::Error("The FFT plan could not be allocated.");
}

Fft::~Fft() = default;
Fft::Fft(Fft&&) noexcept = default;
Fft& Fft::operator=(Fft&&) noexcept = default;

namespace {
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

std::vector<std::complex<float>> run(kiss_fft_cfg plan, std::size_t n, std::span<const std::complex<float>> in) {
    if (in.size() != n) base::fail("An FFT of length {} got {} values.", n, in.size());
    std::vector<std::complex<float>> out(n);
    kiss_fft(plan, reinterpret_cast<const kiss_fft_cpx*>(in.data()), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    return out;
}
}  // namespace

std::vector<std::complex<float>> Fft::forward(std::span<const std::complex<float>> input) const {
    return run(plans_->forward, n_, input);
}

std::vector<std::complex<float>> Fft::inverse(std::span<const std::complex<float>> input) const {
    return run(plans_->inverse, n_, input);
}

std::vector<std::complex<float>> Fft::forward_real(std::span<const float> input) const {
    if (input.size() != n_) base::fail("An FFT of length {} got {} values.", n_, input.size());
    std::vector<std::complex<float>> in(input.begin(), input.end());
    std::vector<std::complex<float>> full = forward(in);
    full.resize(n_ / 2 + 1);
    return full;
}

}  // namespace audio
