#pragma once
// From a decoded image to a model's input tensor: a first step that turns the
// image into an F32 (channels, height, width) tensor, then tensor steps in
// order (a rescale, a normalisation; a null step hands its input on).
//
//     const RescaleStep rescale(1.0 / 255.0);
//     const NormalizeStep normalize(NormalizeStep::Lists{mean, std});
//     Tensor x = apply_transform_chain(img, {RawImageToTensor{}, {&rescale, &normalize}}, device);

#include "platform/image/image.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-vision/image_step.hpp"

#include <vector>

namespace velto_nimbrel_vision {

class ImageToTensor {
public:
    virtual ~ImageToTensor() = default;
    // Throws base::Error.
    virtual tensor::Tensor apply(const image::DynamicImage& img, const tensor::Device& device) const = 0;
};

// The image at 8 bits per channel (channels kept: grey 1, grey-alpha 2, RGB
// 3, RGBA 4) as F32 values 0 to 255.
struct RawImageToTensor final : ImageToTensor {
    tensor::Tensor apply(const image::DynamicImage& img, const tensor::Device& device) const override;
};
// The same scaled to 0 to 1.
struct ScaledImageToTensor final : ImageToTensor {
    tensor::Tensor apply(const image::DynamicImage& img, const tensor::Device& device) const override;
};

// Refers to its steps; owns none.
struct TransformChain {
    const ImageToTensor& first;
    std::vector<const ImageStep*> steps;
};

// The first error ends the chain.
tensor::Tensor apply_transform_chain(const image::DynamicImage& img, const TransformChain& chain,
                                     const tensor::Device& device);
// An empty list gives `x` itself.
tensor::Tensor apply_tensor_transforms(const tensor::Tensor& x, const std::vector<const ImageStep*>& steps,
                                       const tensor::Device& device);

}  // namespace velto_nimbrel_vision
