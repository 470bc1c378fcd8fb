// Resizing against a direct (non-separable, double-precision) evaluation of
// each filter; the 8-bit conversion, crop and overlay on small fixtures.

#include "platform/image/image.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using image::ColorType;
using image::DynamicImage;
using image::FilterType;

DynamicImage random_image(std::uint32_t w, std::uint32_t h, ColorType color, unsigned seed) {
    DynamicImage img = image::new_image(w, h, color);
    std::mt19937 rng(seed);
    for (auto& b : img.data) b = static_cast<std::uint8_t>(rng());
    return img;
}

// Normalised weights of every input index for one output index.
std::vector<double> naive_weights(std::size_t in, std::size_t out, std::size_t o, FilterType f) {
    const double ratio = static_cast<double>(in) / out, scale = std::max(1.0, ratio);
    const double centre = (o + 0.5) * ratio;
    std::vector<double> w(in);
    double sum = 0;
    for (std::size_t i = 0; i < in; ++i) {
        const double d = (i + 0.5 - centre) / scale;
        w[i] = std::abs(d) < image::filter_support(f) ? image::filter_kernel(f, d) : 0.0;
        sum += w[i];
    }
    for (double& x : w) x /= sum;
    return w;
}

TEST(ImageResize, FiltersMatchADirectEvaluation) {
    struct Case {
        std::uint32_t w, h, to_w, to_h;
        ColorType color;
    };
    const Case cases[] = {{17, 11, 7, 5, ColorType::Rgb8}, {9, 6, 20, 13, ColorType::Rgba8},
                          {13, 13, 13, 6, ColorType::L8}, {5, 8, 11, 3, ColorType::La8}};
    for (FilterType f : {FilterType::Triangle, FilterType::CatmullRom, FilterType::Lanczos3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(f) << " " << c.w << "x" << c.h << "->" << c.to_w
                                              << "x" << c.to_h);
            const DynamicImage in = random_image(c.w, c.h, c.color, c.w * 31 + c.h);
            const DynamicImage out = image::resize_exact(in, c.to_w, c.to_h, f);
            ASSERT_EQ(out.width, c.to_w);
            ASSERT_EQ(out.height, c.to_h);
            ASSERT_EQ(out.color, c.color);
            const std::size_t ch = image::channel_count(c.color);
            int worst = 0;
            for (std::uint32_t y = 0; y < c.to_h; ++y) {
                const auto wy = naive_weights(c.h, c.to_h, y, f);
                for (std::uint32_t x = 0; x < c.to_w; ++x) {
                    const auto wx = naive_weights(c.w, c.to_w, x, f);
                    for (std::size_t k = 0; k < ch; ++k) {
                        double acc = 0;
                        for (std::uint32_t j = 0; j < c.h; ++j)
                            for (std::uint32_t i = 0; i < c.w; ++i)
                                acc += wy[j] * wx[i] * in.data[(j * c.w + i) * ch + k];
                        const int want = static_cast<int>(std::clamp(std::nearbyint(acc), 0.0, 255.0));
                        worst = std::max(worst, std::abs(want - out.data[(y * c.to_w + x) * ch + k]));
                    }
                }
            }
            EXPECT_LE(worst, 1) << "rounding of the intermediate pass only";
        }
    }
}

TEST(ImageResize, NearestAndIdentityArePixelExact) {
    const DynamicImage in = random_image(10, 7, ColorType::Rgb8, 5);
    for (FilterType f : {FilterType::Nearest, FilterType::Triangle, FilterType::CatmullRom, FilterType::Lanczos3})
        EXPECT_EQ(image::resize_exact(in, 10, 7, f).data, in.data) << static_cast<int>(f);
    const DynamicImage half = image::resize_exact(in, 5, 3, FilterType::Nearest);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            const std::uint32_t sx = (2 * x + 1) * 10 / 10, sy = static_cast<std::uint32_t>((y + 0.5) * 7 / 3);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(half.data[(y * 5 + x) * 3 + k], in.data[(sy * 10 + sx) * 3 + k]);
        }
    EXPECT_THROW(image::resize_exact(in, 0, 3, FilterType::Lanczos3), base::Error);

    // Every pixel is its nearest source pixel: one- and two-pixel-wide sources
    // (the last pixel of a row), up-scaling, other channel counts and an
    // output large enough to be cut into bands.
    struct Case {
        std::uint32_t w, h, to_w, to_h;
        ColorType color;
    };
    const Case cases[] = {{1, 3, 4, 2, ColorType::Rgb8},   {2, 2, 7, 3, ColorType::Rgb8},
                          {9, 5, 4, 11, ColorType::Rgb8},  {6, 4, 3, 3, ColorType::La8},
                          {300, 200, 500, 400, ColorType::Rgb8}, {5, 5, 640, 300, ColorType::Rgba8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h);
        const DynamicImage src = random_image(c.w, c.h, c.color, 9);
        const DynamicImage out = image::resize_exact(src, c.to_w, c.to_h, FilterType::Nearest);
        const std::size_t ch = src.data.size() / (std::size_t{c.w} * c.h);
        ASSERT_EQ(out.data.size(), std::size_t{c.to_w} * c.to_h * ch);
        for (std::uint32_t y = 0; y < c.to_h; ++y)
            for (std::uint32_t x = 0; x < c.to_w; ++x) {
                const auto sx = std::min<std::uint32_t>(c.w - 1, static_cast<std::uint32_t>((x + 0.5) * c.w / c.to_w));
                const auto sy = std::min<std::uint32_t>(c.h - 1, static_cast<std::uint32_t>((y + 0.5) * c.h / c.to_h));
                for (std::size_t k = 0; k < ch; ++k)
                    ASSERT_EQ(out.data[(std::size_t{y} * c.to_w + x) * ch + k],
                              src.data[(std::size_t{sy} * c.w + sx) * ch + k])
                        << x << "," << y;
            }
    }
}

TEST(ImageFormats, EightBitConversionOfEveryFormat) {
    struct Case {
        ColorType color;
        ColorType want;
    };
    const Case cases[] = {{ColorType::L16, ColorType::L8},       {ColorType::La16, ColorType::La8},
                          {ColorType::Rgb16, ColorType::Rgb8},   {ColorType::Rgba16, ColorType::Rgba8},
                          {ColorType::Rgb32F, ColorType::Rgb8},  {ColorType::Rgba32F, ColorType::Rgba8},
                          {ColorType::L8, ColorType::L8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(image::color_type_name(c.color));
        DynamicImage img = image::new_image(2, 1, c.color);
        const std::size_t n = 2 * image::channel_count(c.color);
        for (std::size_t i = 0; i < n; ++i) {
            if (image::bytes_per_sample(c.color) == 2) {
                const std::uint16_t v = i % 2 ? 65535 : 257 * 100;
                std::memcpy(img.data.data() + 2 * i, &v, 2);
            } else if (image::bytes_per_sample(c.color) == 4) {
                const float v = i % 2 ? 2.0f : 100.0f / 255.0f;
                std::memcpy(img.data.data() + 4 * i, &v, 4);
            } else {
                img.data[i] = i % 2 ? 255 : 100;
            }
        }
        const DynamicImage e = image::to_8bit(img);
        EXPECT_EQ(e.color, c.want);
        ASSERT_EQ(e.data.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(e.data[i], i % 2 ? 255 : 100) << i;
    }
    DynamicImage bad = image::new_image(2, 2, ColorType::Rgb8);
    bad.data.pop_back();
    EXPECT_THROW(image::to_8bit(bad), base::Error);
    DynamicImage grey = image::new_image(1, 1, ColorType::La8);
    grey.data = {7, 9};
    EXPECT_EQ(image::to_rgb8(grey).data, (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST(ImageCanvas, CropAndOverlayClipToTheImage) {
    DynamicImage img = image::new_image(3, 2, ColorType::L8);
    img.data = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(image::crop(img, 1, 0, 2, 2).data, (std::vector<std::uint8_t>{2, 3, 5, 6}));
    EXPECT_EQ(image::crop(img, 2, 1, 5, 5).data, (std::vector<std::uint8_t>{6}));
    DynamicImage canvas = image::new_image(4, 3, ColorType::L8);
    image::overlay(canvas, img, 0, 0);
    EXPECT_EQ(canvas.data, (std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0, 0}));
    DynamicImage shifted = image::new_image(4, 3, ColorType::L8);
    image::overlay(shifted, img, 2, -1);
    EXPECT_EQ(shifted.data, (std::vector<std::uint8_t>{0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
    DynamicImage rgb = image::new_image(4, 3, ColorType::Rgb8);
    EXPECT_THROW(image::overlay(rgb, img, 0, 0), base::Error);
}

}  // namespace
