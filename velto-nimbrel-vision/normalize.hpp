#pragma once
// Per-channel normalisation of image tensors.

#include "platform/tensor/tensor.hpp"

#include <vector>

namespace velto_nimbrel_vision {

// (x - mean[c]) / std[c] for each channel c, the channel axis being the third
// from the end ((C, H, W) images and (B, C, H, W) batches). The lists are
// rounded to single precision and brought to x's element type. Both must
// hold one value per channel.
tensor::Tensor normalize_image_channels(const tensor::Tensor& x, const std::vector<double>& mean,
                                        const std::vector<double>& std);

}  // namespace velto_nimbrel_vision
