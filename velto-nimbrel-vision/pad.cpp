#include "velto-nimbrel-vision/pad.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <algorithm>

namespace velto_nimbrel_vision {

tensor::Tensor pad_tensor_to_size(const tensor::Tensor& image, std::size_t height, std::size_t width) {
    const auto [c, h, w] = image.dims3();
    const tensor::Tensor zeros = tensor::zeros(tensor::Shape({c, height, width}), image.dtype(), image.device());
    return tensor::slice_assign(zeros, {{0, c}, {0, h}, {0, w}}, image);
}

tensor::Tensor pad_tensor_with_value(const tensor::Tensor& padded, std::size_t h, std::size_t w) {
    const auto [c, big_h, big_w] = padded.dims3();
    (void)c;
    const tensor::Tensor ones = tensor::ones(tensor::Shape({h, w}), padded.dtype(), padded.device());
    const tensor::Tensor zeros = tensor::zeros(tensor::Shape({big_h, big_w}), padded.dtype(), padded.device());
    return tensor::slice_assign(zeros, {{0, h}, {0, w}}, ones);
}

namespace {

void to_canvases(std::vector<image::DynamicImage>& images) {
    std::uint32_t max_w = 0, max_h = 0;
    for (const auto& img : images) {
        if (img.color != image::ColorType::Rgb8 && img.color != image::ColorType::Rgba8)
            throw base::Error("rgb8 or rgba8 are the only supported image types");
        max_w = std::max(max_w, img.width);
        max_h = std::max(max_h, img.height);
    }
    for (auto& img : images) {
        image::DynamicImage canvas = image::new_image(max_w, max_h, img.color);
        image::overlay(canvas, img, 0, 0);
        img = std::move(canvas);
    }
}

}  // namespace

std::vector<image::DynamicImage> pad_image(const std::vector<image::DynamicImage>& images, std::uint32_t max_edge) {
    std::vector<image::DynamicImage> out;
    out.reserve(images.size());
    for (const auto& img : images) {
        if (img.color != image::ColorType::Rgb8 && img.color != image::ColorType::Rgba8)
            throw base::Error("rgb8 or rgba8 are the only supported image types");
        if (img.width == 0 || img.height == 0) base::fail("Cannot scale an empty {}x{} image.", img.width, img.height);
        const float s = static_cast<float>(max_edge) / static_cast<float>(std::max(img.width, img.height));
        const auto w = static_cast<std::uint32_t>(static_cast<float>(img.width) * s);
        const auto h = static_cast<std::uint32_t>(static_cast<float>(img.height) * s);
        out.push_back(image::resize_exact(img, std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1),
                                          image::FilterType::Lanczos3));
    }
    to_canvases(out);
    return out;
}

std::vector<image::DynamicImage> pad_images_to_largest(std::vector<image::DynamicImage> images) {
    to_canvases(images);
    return images;
}

}  // namespace velto_nimbrel_vision
