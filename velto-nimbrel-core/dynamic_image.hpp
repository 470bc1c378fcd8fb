#pragma once
// A decoded image as pipelines produce and requests carry it: width, height
// and interleaved pixel data of one colour type.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto_nimbrel_core {

enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

std::size_t channel_count(ColorType color);
// Bytes of one sample: 1, 2 (16-bit kinds) or 4 (32-bit float kinds).
std::size_t bytes_per_sample(ColorType color);
const char* color_type_name(ColorType color);

struct DynamicImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color = ColorType::Rgb8;
    // Rows top to bottom, samples interleaved; 16-bit and float samples in the
    // machine's byte order.
    std::vector<std::uint8_t> data;

    std::size_t byte_len() const { return data.size(); }
};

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
