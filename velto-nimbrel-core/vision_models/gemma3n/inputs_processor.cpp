#include "velto-nimbrel-core/vision_models/gemma3n/inputs_processor.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::Shape;
using tensor::Tensor;

ResizeFilter resize_filter(std::optional<std::uint64_t> resampling) {
    if (!resampling) return ResizeFilter::Triangle;
    switch (*resampling) {
        case 0:
        case 4: return ResizeFilter::Nearest;
        case 1: return ResizeFilter::Lanczos3;
        case 2: return ResizeFilter::Triangle;
        case 3: return ResizeFilter::CatmullRom;
        default: throw base::Error("Filter number " + std::to_string(*resampling) + " not supported");
    }
}

DynamicImage to_8bit(const DynamicImage& image, bool rgb) {
    return rgb ? ::image::to_rgb8(image) : ::image::to_8bit(image);
}

Tensor gemma3n_preprocess_images(const std::vector<DynamicImage>& images, const PreProcessorConfig& config,
                                 const tensor::Device& device) {
    if (!config.size) throw base::Error("preprocessor_config.json has no size for the image processor");
    std::uint32_t height = 768, width = 768;
    if (config.size->count("height") && config.size->count("width")) {
        height = config.size->at("height");
        width = config.size->at("width");
    }
    const ResizeFilter filter = resize_filter(config.resampling);
    const bool rgb = config.do_convert_rgb.value_or(true), resize = config.do_resize.value_or(true);
    const bool rescale = config.do_rescale.value_or(true), normalize = config.do_normalize.value_or(true);
    const double factor = config.rescale_factor.value_or(0.00392156862745098);
    const std::array<double, 3> mean = config.image_mean.value_or(std::array<double, 3>{0.5, 0.5, 0.5});
    const std::array<double, 3> stdev = config.image_std.value_or(std::array<double, 3>{0.5, 0.5, 0.5});
    std::vector<Tensor> rows;
    for (const DynamicImage& original : images) {
        DynamicImage img = to_8bit(original, rgb);
        if (resize) img = ::image::resize_exact(img, width, height, filter);
        const std::size_t c = channel_count(img.color), h = img.height, w = img.width;
        if (normalize && c != mean.size())
            throw base::Error("Num channels (" + std::to_string(c) + ") must match number of mean (" +
                              std::to_string(mean.size()) + ") and std (" + std::to_string(stdev.size()) + ").");
        std::vector<float> v(c * h * w);
        for (std::size_t ch = 0; ch < c; ++ch)
            for (std::size_t p = 0; p < h * w; ++p) {
                float x = static_cast<float>(img.data[p * c + ch]);
                if (rescale) x *= static_cast<float>(factor);
                if (normalize) x = (x - static_cast<float>(mean[ch])) / static_cast<float>(stdev[ch]);
                v[ch * h * w + p] = x;
            }
        rows.push_back(tensor::from_vector(v, Shape{1, c, h, w}, device));
    }
    if (rows.empty()) throw base::Error("no images to preprocess");
    return tensor::cat(rows, 0);
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
