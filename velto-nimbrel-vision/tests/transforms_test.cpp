#include "velto-nimbrel-vision/optional_steps.hpp"
#include "velto-nimbrel-vision/pad.hpp"
#include "velto-nimbrel-vision/transforms.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velto_nimbrel_vision {
namespace {

using image::ColorType;
using image::DynamicImage;

DynamicImage rgb_2x1() {
    DynamicImage img = image::new_image(2, 1, ColorType::Rgb8);
    img.data = {10, 20, 30, 40, 50, 60};
    return img;
}

TEST(ImageTransforms, ImageToTensorKeepsChannelsAndValues) {
    const tensor::Device cpu = tensor::Device::cpu();
    const tensor::Tensor raw = RawImageToTensor{}.apply(rgb_2x1(), cpu);
    EXPECT_EQ(raw.dims(), (std::vector<std::size_t>{3, 1, 2}));
    EXPECT_EQ(raw.dtype(), tensor::DType::F32);
    EXPECT_EQ(raw.contiguous().to_vec<float>(), (std::vector<float>{10, 40, 20, 50, 30, 60}));
    const auto scaled = ScaledImageToTensor{}.apply(rgb_2x1(), cpu).contiguous().to_vec<float>();
    EXPECT_FLOAT_EQ(scaled[1], 40.0f / 255.0f);

    struct Case {
        ColorType color;
        std::size_t channels;
    };
    for (const Case c : {Case{ColorType::L8, 1}, Case{ColorType::La16, 2}, Case{ColorType::Rgba8, 4},
                         Case{ColorType::Rgb32F, 3}}) {
        DynamicImage img = image::new_image(3, 2, c.color);
        EXPECT_EQ(RawImageToTensor{}.apply(img, cpu).dim(0), c.channels) << image::color_type_name(c.color);
    }
    // A 16-bit image gives the tensor of its 8-bit conversion.
    DynamicImage deep = image::new_image(2, 1, ColorType::Rgb16);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(257 * rgb_2x1().data[i]);
        std::memcpy(deep.data.data() + 2 * i, &v, 2);
    }
    EXPECT_EQ(RawImageToTensor{}.apply(deep, cpu).contiguous().to_vec<float>(), raw.contiguous().to_vec<float>());
}

TEST(ImageTransforms, ChainsRunInOrderAndStopAtTheFirstError) {
    const tensor::Device cpu = tensor::Device::cpu();
    const RescaleStep rescale(1.0 / 255.0);
    const NormalizeStep normalize(NormalizeStep::Lists{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}});
    const RawImageToTensor raw;
    DynamicImage img = image::new_image(2, 1, ColorType::Rgb8);
    img.data = {0, 0, 0, 255, 255, 255};
    const auto v = apply_transform_chain(img, {raw, {&rescale, nullptr, &normalize}}, cpu).contiguous().to_vec<float>();
    EXPECT_EQ(v, (std::vector<float>{-1, 1, -1, 1, -1, 1}));

    const tensor::Tensor x = tensor::ones({3, 2, 2});
    EXPECT_TRUE(apply_tensor_transforms(x, {}, cpu).shares_storage(x));
    const RescaleStep no_factor;
    EXPECT_TRUE(apply_tensor_transforms(x, {nullptr, &no_factor}, cpu).shares_storage(x));

    struct Recording final : ImageStep {
        mutable int calls = 0;
        tensor::Tensor apply(const tensor::Tensor& t) const override { return ++calls, t; }
    } after;
    const NormalizeStep wrong(NormalizeStep::Lists{{0.5, 0.5}, {0.5, 0.5, 0.5}});
    try {
        apply_transform_chain(rgb_2x1(), {raw, {&rescale, &wrong, &after}}, cpu);
        FAIL() << "normalised";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Num channels (3) must match number of mean (2) and std (3).");
    }
    EXPECT_EQ(after.calls, 0) << "later steps do not run";
}

TEST(ImagePadding, TensorsAndMasks) {
    const tensor::Tensor img = tensor::ones({3, 2, 2});
    const tensor::Tensor padded = pad_tensor_to_size(img, 3, 4);
    EXPECT_EQ(padded.dims(), (std::vector<std::size_t>{3, 3, 4}));
    const auto p = padded.contiguous().to_vec<float>();
    EXPECT_EQ(std::vector<float>(p.begin(), p.begin() + 12), (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_THROW(pad_tensor_to_size(img, 1, 4), base::Error);
    EXPECT_THROW(pad_tensor_to_size(tensor::ones({2, 2}), 3, 3), base::Error);

    const tensor::Tensor mask = pad_tensor_with_value(tensor::zeros({3, 4, 6}, tensor::DType::F16), 2, 3);
    EXPECT_EQ(mask.dims(), (std::vector<std::size_t>{4, 6}));
    EXPECT_EQ(mask.dtype(), tensor::DType::F16);
    const auto m = mask.to_dtype(tensor::DType::F32).to_vec<float>();
    EXPECT_EQ(std::vector<float>(m.begin(), m.begin() + 12), (std::vector<float>{1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(m[12], 0.0f);
}

TEST(ImagePadding, ImagesToOneCanvas) {
    struct Case {
        std::uint32_t edge;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        std::pair<std::uint32_t, std::uint32_t> want;
    };
    const Case cases[] = {
        {980, {{1000, 500}, {500, 1000}}, {980, 980}},
        {980, {{1000, 500}}, {980, 490}},
        {224, {{23, 10}}, {223, 97}},
        {200, {{100, 50}}, {200, 100}},
    };
    for (const Case& c : cases) {
        std::vector<DynamicImage> images;
        for (auto [w, h] : c.sizes) {
            DynamicImage img = image::new_image(w, h, ColorType::Rgb8);
            std::fill(img.data.begin(), img.data.end(), 200);
            images.push_back(std::move(img));
        }
        const auto out = pad_image(images, c.edge);
        ASSERT_EQ(out.size(), images.size());
        for (const auto& img : out) {
            EXPECT_EQ(std::pair(img.width, img.height), c.want) << c.edge;
            EXPECT_EQ(img.data[0], 200) << "the image at the top-left";
        }
    }
    EXPECT_TRUE(pad_image({}, 10).empty());
    std::vector<DynamicImage> two{image::new_image(4, 2, ColorType::Rgba8), image::new_image(3, 5, ColorType::Rgba8)};
    two[1].data[0] = 9;
    const auto canvases = pad_images_to_largest(std::move(two));
    for (const auto& img : canvases) EXPECT_EQ(std::pair(img.width, img.height), (std::pair<std::uint32_t, std::uint32_t>{4, 5}));
    EXPECT_EQ(canvases[1].data[0], 9);
    EXPECT_EQ(canvases[1].data[3 * 4], 0) << "the filled area is zero";
    try {
        pad_images_to_largest({image::new_image(2, 2, ColorType::L8)});
        FAIL() << "padded";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "rgb8 or rgba8 are the only supported image types");
    }
}

}  // namespace
}  // namespace velto_nimbrel_vision
