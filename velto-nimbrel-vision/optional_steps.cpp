#include "velto-nimbrel-vision/optional_steps.hpp"

#include "velto-nimbrel-vision/normalize.hpp"

#include "platform/tensor/elementwise.hpp"

namespace velto_nimbrel_vision {

tensor::Tensor RescaleStep::apply(const tensor::Tensor& image) const {
    if (!factor) return image;
    return tensor::affine(image, *factor, 0.0);
}

tensor::Tensor NormalizeStep::apply(const tensor::Tensor& image) const {
    if (!lists) return image;
    return normalize_image_channels(image, lists->mean, lists->std);
}

}  // namespace velto_nimbrel_vision
