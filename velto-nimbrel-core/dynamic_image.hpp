#pragma once
// A decoded image as pipelines produce and requests carry it (the image
// layer's type), and a decoded audio clip.

#include "platform/image/image.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto_nimbrel_core {

using ColorType = ::image::ColorType;
using DynamicImage = ::image::DynamicImage;
using ::image::bytes_per_sample;
using ::image::channel_count;
using ::image::color_type_name;

// One decoded audio clip of a multimodal request: the samples of its
// channels interleaved frame by frame (channel c of frame f at f * channels + c).
struct AudioInput {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    // 0 counts as 1.
    std::uint16_t channels = 1;
};

// One video: its frames in order.
using VideoInput = std::vector<DynamicImage>;

}  // namespace velto_nimbrel_core
