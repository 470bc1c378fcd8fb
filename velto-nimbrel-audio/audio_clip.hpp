#pragma once
// The decoded audio clip the audio models take, and its mix-down to one
// channel.

#include "velto-nimbrel-core/dynamic_image.hpp"

#include <vector>

namespace velto_nimbrel_audio {

using AudioClip = velto_nimbrel_core::AudioInput;

// One sample per frame, the mean of the frame's channels (summed in channel
// order, then divided); a copy of the samples for 0 or 1 channels. An
// incomplete last frame is dropped.
std::vector<float> audio_to_mono(const AudioClip& clip);

}  // namespace velto_nimbrel_audio
