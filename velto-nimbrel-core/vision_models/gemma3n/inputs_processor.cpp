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

namespace {

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

double kernel(ResizeFilter f, double x) {
    x = std::abs(x);
    switch (f) {
        case ResizeFilter::Triangle: return x < 1.0 ? 1.0 - x : 0.0;
        case ResizeFilter::CatmullRom: {
            // Cubic with b = 0, c = 0.5.
            if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
            if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
            return 0.0;
        }
        case ResizeFilter::Lanczos3: return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
        case ResizeFilter::Nearest: return 0.0;
    }
    return 0.0;
}

double support(ResizeFilter f) {
    switch (f) {
        case ResizeFilter::Triangle: return 1.0;
        case ResizeFilter::CatmullRom: return 2.0;
        case ResizeFilter::Lanczos3: return 3.0;
        case ResizeFilter::Nearest: return 0.0;
    }
    return 0.0;
}

// One axis: for each output index its first source index and weights.
struct Taps {
    std::size_t first = 0;
    std::vector<float> weights;
};

std::vector<Taps> axis_taps(std::size_t in, std::size_t out, ResizeFilter f) {
    std::vector<Taps> taps(out);
    const double ratio = static_cast<double>(in) / static_cast<double>(out);
    for (std::size_t o = 0; o < out; ++o) {
        const double centre = (static_cast<double>(o) + 0.5) * ratio;
        if (f == ResizeFilter::Nearest) {
            taps[o].first = std::min(static_cast<std::size_t>(centre), in - 1);
            taps[o].weights = {1.0f};
            continue;
        }
        const double scale = std::max(ratio, 1.0), reach = support(f) * scale;
        const auto left = static_cast<std::size_t>(std::max(0.0, std::floor(centre - reach)));
        const auto right = std::min(in, static_cast<std::size_t>(std::ceil(centre + reach)));
        std::vector<double> w;
        double sum = 0.0;
        for (std::size_t i = left; i < right; ++i) {
            w.push_back(kernel(f, (static_cast<double>(i) + 0.5 - centre) / scale));
            sum += w.back();
        }
        taps[o].first = left;
        for (double v : w) taps[o].weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
    }
    return taps;
}

}  // namespace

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
    const std::size_t in_c = channel_count(image.color), bytes = bytes_per_sample(image.color);
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (image.data.size() < pixels * in_c * bytes) throw base::Error("image data shorter than its size");
    auto sample = [&](std::size_t p, std::size_t c) -> std::uint8_t {
        const std::uint8_t* s = image.data.data() + (p * in_c + c) * bytes;
        if (bytes == 1) return *s;
        if (bytes == 2) {
            std::uint16_t v;
            std::memcpy(&v, s, 2);
            return static_cast<std::uint8_t>((v + 128) / 257);
        }
        float v;
        std::memcpy(&v, s, 4);
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    const bool gray = in_c <= 2, alpha = in_c == 2 || in_c == 4;
    DynamicImage out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t out_c = rgb ? 3 : in_c;
    out.color = rgb ? ColorType::Rgb8 : (in_c == 1 ? ColorType::L8 : in_c == 2 ? ColorType::La8 : in_c == 3 ? ColorType::Rgb8 : ColorType::Rgba8);
    out.data.resize(pixels * out_c);
    for (std::size_t p = 0; p < pixels; ++p) {
        if (!rgb) {
            for (std::size_t c = 0; c < in_c; ++c) out.data[p * out_c + c] = sample(p, c);
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) out.data[p * 3 + c] = sample(p, gray ? 0 : c);
        (void)alpha;
    }
    return out;
}

DynamicImage resize_exact(const DynamicImage& image, std::uint32_t width, std::uint32_t height, ResizeFilter f) {
    const std::size_t c = channel_count(image.color), w0 = image.width, h0 = image.height;
    if (bytes_per_sample(image.color) != 1) throw base::Error("resize needs an 8-bit image");
    if (w0 == 0 || h0 == 0) throw base::Error("cannot resize an empty image");
    const auto hx = axis_taps(w0, width, f), vy = axis_taps(h0, height, f);
    // Horizontal pass into floats, then vertical.
    std::vector<float> mid(static_cast<std::size_t>(width) * h0 * c);
    for (std::size_t y = 0; y < h0; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t ch = 0; ch < c; ++ch) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < hx[x].weights.size(); ++k)
                    acc += hx[x].weights[k] * image.data[(y * w0 + hx[x].first + k) * c + ch];
                mid[(y * width + x) * c + ch] = acc;
            }
    DynamicImage out;
    out.width = width;
    out.height = height;
    out.color = image.color;
    out.data.resize(static_cast<std::size_t>(width) * height * c);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t ch = 0; ch < c; ++ch) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < vy[y].weights.size(); ++k)
                    acc += vy[y].weights[k] * mid[((vy[y].first + k) * width + x) * c + ch];
                out.data[(y * width + x) * c + ch] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
            }
    return out;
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
        if (resize) img = resize_exact(img, width, height, filter);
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
