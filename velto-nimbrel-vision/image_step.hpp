#pragma once
// One step of an image's preprocessing after it has become a tensor
// (channels, height, width): a rescale, a normalisation. A processor chains
// its steps in order; each step gives a new tensor or throws base::Error.

#include "platform/tensor/tensor.hpp"

namespace velto_nimbrel_vision {

class ImageStep {
public:
    virtual ~ImageStep() = default;
    virtual tensor::Tensor apply(const tensor::Tensor& image) const = 0;
};

}  // namespace velto_nimbrel_vision
