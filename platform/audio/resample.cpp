#include "platform/audio/resample.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

namespace {
constexpr int kHalfTaps = 32;  // zero crossings on each side at the cut-off

double blackman(double x) {  // x in [-1, 1]
    const double t = (x + 1.0) / 2.0;
    return 0.42 - 0.5 * std::cos(2 * std::numbers::pi * t) + 0.08 * std::cos(4 * std::numbers::pi * t);
}
}  // namespace

std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == 0 || to_rate == 0) throw base::Error("Sample rates must be above 0.");
    if (from_rate == to_rate) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    const double ratio = static_cast<double>(to_rate) / from_rate;
    // Cut-off relative to the input rate, a little under the lower Nyquist.
    const double cutoff = 0.97 * std::min(1.0, ratio);
    const double half_width = kHalfTaps / cutoff;  // in input samples
    const std::size_t n = samples.size();
    const auto out_len = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio));
    std::vector<float> out(out_len);
    for (std::size_t j = 0; j < out_len; ++j) {
        const double centre = static_cast<double>(j) / ratio;
        const auto lo = static_cast<std::ptrdiff_t>(std::ceil(centre - half_width));
        const auto hi = static_cast<std::ptrdiff_t>(std::floor(centre + half_width));
        double acc = 0, weights = 0;
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(lo, 0); i <= hi && i < static_cast<std::ptrdiff_t>(n); ++i) {
            const double d = static_cast<double>(i) - centre;
            const double x = d * cutoff;
            const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double w = cutoff * sinc * blackman(d / half_width);
            acc += w * samples[static_cast<std::size_t>(i)];
            weights += w;
        }
        (void)weights;
        out[j] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace audio
