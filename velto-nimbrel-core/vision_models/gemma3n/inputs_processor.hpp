#pragma once
// Gemma 3n image preprocessing: 8-bit RGB, an exact resize to the
// configured size, rescaling and per-channel normalisation.
//
//   Tensor px = gemma3n_preprocess_images(images, preprocessor_config, device);   // [n, 3, 768, 768]

#include "platform/image/image.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

using ResizeFilter = ::image::FilterType;

// The filter of a `resampling` number (absent: triangle); 5 and above fail
// with "Filter number N not supported".
ResizeFilter resize_filter(std::optional<std::uint64_t> resampling);

// The image converted to 8 bits per channel (3 channels unless `keep_kind`
// and it has 1, 2 or 4).
DynamicImage to_8bit(const DynamicImage& image, bool rgb);

// Pixel values [n, C, H, W], F32.
tensor::Tensor gemma3n_preprocess_images(const std::vector<DynamicImage>& images, const PreProcessorConfig& config,
                                         const tensor::Device& device);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
