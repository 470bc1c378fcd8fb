#pragma once
// Sample-rate conversion of mono audio by windowed-sinc interpolation
// (a Blackman-windowed sinc, cut off below the lower of the two Nyquist
// frequencies).
//
//     std::vector<float> out = audio::resample(samples, 44100, 16000);

#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// About n * to / from samples (rounded up); the input unchanged when the
// rates agree, empty for an empty input. Throws base::Error for a rate of 0.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace audio
