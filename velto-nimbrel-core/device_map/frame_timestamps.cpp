#include "velto-nimbrel-core/device_map/frame_timestamps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velto_nimbrel_core::device_map {

namespace {
// Limited to the u32 range, then truncated toward zero.
std::uint32_t to_u32(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}
}  // namespace

std::vector<std::string> format_frame_timestamps(const VideoFrames& frames) {
    std::vector<std::string> out;
    out.reserve(frames.frame_indices.size());
    for (std::uint64_t f : frames.frame_indices) {
        const double t = static_cast<double>(f) / frames.fps;
        out.push_back(fmt::format("{:02}:{:02}", to_u32(t / 60.0), to_u32(std::fmod(t, 60.0))));
    }
    return out;
}

}  // namespace velto_nimbrel_core::device_map
