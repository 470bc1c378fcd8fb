#include "velto-nimbrel-vision/transforms.hpp"

#include "platform/tensor/elementwise.hpp"

namespace velto_nimbrel_vision {

namespace {

tensor::Tensor image_to_chw_tensor(const image::DynamicImage& img, const tensor::Device& device) {
    const image::DynamicImage bytes = image::to_8bit(img);
    const std::size_t c = image::channel_count(bytes.color);
    const tensor::Tensor hwc = tensor::from_bytes(bytes.data.data(), bytes.data.size(), tensor::DType::U8,
                                                  tensor::Shape({bytes.height, bytes.width, c}), device);
    return hwc.permute({2, 0, 1}).to_dtype(tensor::DType::F32);
}

}  // namespace

tensor::Tensor RawImageToTensor::apply(const image::DynamicImage& img, const tensor::Device& device) const {
    return image_to_chw_tensor(img, device);
}

tensor::Tensor ScaledImageToTensor::apply(const image::DynamicImage& img, const tensor::Device& device) const {
    return tensor::affine(image_to_chw_tensor(img, device), 0.00392156862745098, 0.0);
}

tensor::Tensor apply_transform_chain(const image::DynamicImage& img, const TransformChain& chain,
                                     const tensor::Device& device) {
    return apply_tensor_transforms(chain.first.apply(img, device), chain.steps, device);
}

tensor::Tensor apply_tensor_transforms(const tensor::Tensor& x, const std::vector<const ImageStep*>& steps,
                                       const tensor::Device&) {
    tensor::Tensor current = x;
    for (const ImageStep* step : steps)
        if (step) current = step->apply(current);
    return current;
}

}  // namespace velto_nimbrel_vision
