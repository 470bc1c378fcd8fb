#pragma once
// Bringing images, and image tensors, to one common size: the content at the
// top-left on zeros.

#include "platform/image/image.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <vector>

namespace velto_nimbrel_vision {

// (C, h, w) into a zero (C, height, width) tensor of its dtype and device.
// Throws the tensor library's rank or range error (a target smaller than the image).
tensor::Tensor pad_tensor_to_size(const tensor::Tensor& image, std::size_t height, std::size_t width);
// The (H, W) mask of a padded (C, H, W) tensor: 1 over the real h x w pixels.
tensor::Tensor pad_tensor_with_value(const tensor::Tensor& padded, std::size_t h, std::size_t w);

// Every image scaled (up or down, Lanczos3) so its longer side is about
// `max_edge`, then all put on canvases of the largest width and height.
// Only 8-bit RGB and RGBA images: others are refused with base::Error
// ("rgb8 or rgba8 are the only supported image types").
std::vector<image::DynamicImage> pad_image(const std::vector<image::DynamicImage>& images, std::uint32_t max_edge);
// The canvases alone, in place.
std::vector<image::DynamicImage> pad_images_to_largest(std::vector<image::DynamicImage> images);

}  // namespace velto_nimbrel_vision
