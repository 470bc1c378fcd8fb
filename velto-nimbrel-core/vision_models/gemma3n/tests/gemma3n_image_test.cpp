#include "velto-nimbrel-core/vision_models/gemma3n/inputs_processor.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using tensor::Shape;
using tensor::Tensor;

DynamicImage solid(std::uint32_t w, std::uint32_t h, ColorType color, std::uint8_t value) {
    DynamicImage img;
    img.width = w;
    img.height = h;
    img.color = color;
    img.data.assign(static_cast<std::size_t>(w) * h * channel_count(color), value);
    return img;
}

PreProcessorConfig sized(std::uint32_t h, std::uint32_t w) {
    PreProcessorConfig c;
    c.size = std::map<std::string, std::uint32_t>{{"height", h}, {"width", w}};
    return c;
}

TEST(Gemma3nImage, Preprocessing) {
    const auto dev = tensor::Device::cpu();
    // Black to -1, white to 1; a 6 x 4 image stretched to 8 x 8.
    const Tensor px = gemma3n_preprocess_images({solid(6, 4, ColorType::Rgb8, 0), solid(3, 5, ColorType::L8, 255)},
                                                sized(8, 8), dev);
    ASSERT_EQ(px.shape(), (Shape{2, 3, 8, 8}));
    const auto v = px.to_vec<float>();
    EXPECT_EQ(v.front(), -1.0f);
    EXPECT_EQ(v.back(), 1.0f);
    // A size without its width gives the default 768 x 768.
    PreProcessorConfig only_height;
    only_height.size = std::map<std::string, std::uint32_t>{{"height", 8}};
    EXPECT_EQ(gemma3n_preprocess_images({solid(2, 2, ColorType::Rgb8, 9)}, only_height, dev).shape(),
              (Shape{1, 3, 768, 768}));
    // Without normalising the values stay in [0, 1]; without rescaling raw.
    PreProcessorConfig plain = sized(2, 2);
    plain.do_normalize = false;
    EXPECT_FLOAT_EQ(gemma3n_preprocess_images({solid(2, 2, ColorType::Rgb8, 51)}, plain, dev).to_vec<float>()[0], 0.2f);
    plain.do_rescale = false;
    EXPECT_EQ(gemma3n_preprocess_images({solid(2, 2, ColorType::Rgb8, 51)}, plain, dev).to_vec<float>()[0], 51.0f);
    // Gray becomes three equal channels.
    DynamicImage gray = solid(2, 1, ColorType::L8, 0);
    gray.data = {10, 200};
    const auto g = gemma3n_preprocess_images({gray}, plain, dev);
    EXPECT_EQ(g.dim(1), 3u);
}

TEST(Gemma3nImage, Refusals) {
    const auto dev = tensor::Device::cpu();
    PreProcessorConfig keep = sized(4, 4);
    keep.do_convert_rgb = false;
    try {
        gemma3n_preprocess_images({solid(4, 4, ColorType::Rgba8, 1)}, keep, dev);
        ADD_FAILURE() << "normalised four channels";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Num channels (4) must match number of mean (3) and std (3).");
    }
    PreProcessorConfig five = sized(4, 4);
    five.resampling = 5;
    five.do_resize = false;
    try {
        gemma3n_preprocess_images({solid(4, 4, ColorType::Rgb8, 1)}, five, dev);
        ADD_FAILURE() << "filter 5";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Filter number 5 not supported");
    }
    EXPECT_THROW(gemma3n_preprocess_images({solid(4, 4, ColorType::Rgb8, 1)}, PreProcessorConfig{}, dev), base::Error);
    EXPECT_EQ(resize_filter(4), ResizeFilter::Nearest);
    EXPECT_EQ(resize_filter(std::nullopt), ResizeFilter::Triangle);
}

TEST(Gemma3nImage, ResizeFilters) {
    DynamicImage row = solid(2, 1, ColorType::L8, 0);
    row.data = {0, 200};
    struct Case {
        ResizeFilter filter;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {{ResizeFilter::Triangle, {0, 50, 150, 200}}, {ResizeFilter::Nearest, {0, 0, 200, 200}}};
    for (const Case& c : cases) EXPECT_EQ(resize_exact(row, 4, 1, c.filter).data, c.want);
    // Constant images stay constant under every filter.
    for (ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom, ResizeFilter::Lanczos3, ResizeFilter::Nearest})
        for (std::uint8_t v : resize_exact(solid(5, 3, ColorType::Rgb8, 77), 7, 9, f).data) EXPECT_EQ(v, 77);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
