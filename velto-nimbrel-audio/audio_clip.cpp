#include "velto-nimbrel-audio/audio_clip.hpp"

namespace velto_nimbrel_audio {

std::vector<float> audio_to_mono(const AudioClip& clip) {
    const std::size_t c = clip.channels;
    if (c <= 1) return clip.samples;
    const std::size_t frames = clip.samples.size() / c;
    std::vector<float> out(frames, 0.0f);
    for (std::size_t p = 0; p < frames * c; ++p) out[p / c] += clip.samples[p];
    const float divisor = static_cast<float>(c);
    for (float& v : out) v /= divisor;
    return out;
}

}  // namespace velto_nimbrel_audio
