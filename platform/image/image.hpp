#pragma once
// Decoded images in ten pixel formats and the operations the vision models
// run on them: conversion to 8 bits per channel, exact resizing with the
// nearest, triangle, Catmull-Rom and Lanczos3 filters, cropping, zero-filled
// canvases and copying one image into another.
//
//     image::DynamicImage small = image::resize_exact(img, 768, 768, image::FilterType::Lanczos3);
//     image::DynamicImage canvas = image::new_image(980, 980, small.color);
//     image::overlay(canvas, small, 0, 0);

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

std::size_t channel_count(ColorType color);
// Bytes of one sample: 1, 2 (16-bit kinds) or 4 (32-bit float kinds).
std::size_t bytes_per_sample(ColorType color);
const char* color_type_name(ColorType color);
// The 8-bit format with the same channels.
ColorType eight_bit_of(ColorType color);

struct DynamicImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color = ColorType::Rgb8;
    // Rows top to bottom, samples interleaved; 16-bit and float samples in the
    // machine's byte order.
    std::vector<std::uint8_t> data;

    std::size_t byte_len() const { return data.size(); }
};

// All bytes 0 (black; transparent with alpha).
DynamicImage new_image(std::uint32_t width, std::uint32_t height, ColorType color);

// The same channels at 8 bits: 16-bit samples v become round(v * 255 / 65535),
// float samples round(clamp(v, 0, 1) * 255). An 8-bit image is copied.
// Throws base::Error when the pixel data does not match the size.
DynamicImage to_8bit(const DynamicImage& img);
// 8-bit RGB: grey is repeated, alpha dropped.
DynamicImage to_rgb8(const DynamicImage& img);

enum class FilterType : std::uint8_t { Nearest, Triangle, CatmullRom, Lanczos3 };

// Exactly `width` x `height`, separable: each output sample is the filter-
// weighted mean of the input samples under the (scaled, on reduction)
// kernel, weights normalised, rounded and clamped. Nearest picks the sample
// under each output pixel's centre. The result is 8-bit (other formats are
// converted first). Throws base::Error for a zero size.
DynamicImage resize_exact(const DynamicImage& img, std::uint32_t width, std::uint32_t height, FilterType filter);

// The rectangle clipped to the image.
DynamicImage crop(const DynamicImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                  std::uint32_t height);

// Writes `top` into `bottom` with its top-left corner at (x, y), clipped to
// `bottom`; the pixel formats must agree (throws base::Error otherwise).
void overlay(DynamicImage& bottom, const DynamicImage& top, std::int64_t x, std::int64_t y);

// The kernel value at distance `x` (in the filter's own units).
double filter_kernel(FilterType filter, double x);
// The kernel's support radius: 0 (nearest), 1, 2, 3.
double filter_support(FilterType filter);

}  // namespace image
