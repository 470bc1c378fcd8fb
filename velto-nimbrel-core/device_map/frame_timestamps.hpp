#pragma once
// Minute:second labels of a video's sampled frames ("01:15").

#include <cstdint>
#include <string>
#include <vector>

namespace velto_nimbrel_core::device_map {

struct VideoFrames {
    std::vector<std::uint64_t> frame_indices;
    double fps = 0.0;
};

// One label per frame number: minutes and seconds, each zero-padded to two digits.
std::vector<std::string> format_frame_timestamps(const VideoFrames& frames);

}  // namespace velto_nimbrel_core::device_map
