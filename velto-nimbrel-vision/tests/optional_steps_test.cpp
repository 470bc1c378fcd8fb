#include "velto-nimbrel-vision/normalize.hpp"
#include "velto-nimbrel-vision/optional_steps.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velto_nimbrel_vision {
namespace {

using tensor::DType;
using tensor::Tensor;

// A (channels, 3, 4) image of values in [0, 1) of the given type.
Tensor image(std::size_t channels, DType dtype) {
    tensor::Generator g(11 + channels);
    return tensor::rand({channels, 3, 4}, 0.0, 1.0, DType::F32, &g).to_dtype(dtype);
}

std::vector<float> values(const Tensor& t) { return t.to_dtype(DType::F32).to_vec<float>(); }

// BF16 rounds twice in normalisation (difference, quotient).
double tolerance(DType dtype, double expected) {
    return dtype == DType::BF16 ? 1.6e-2 * std::max(1.0, std::fabs(expected)) : 1e-6 * std::max(1.0, std::fabs(expected));
}

struct Case {
    std::size_t channels;
    DType dtype;
};
const Case kCases[] = {{3, DType::F32}, {1, DType::F32}, {3, DType::BF16}, {1, DType::BF16}};

TEST(OptionalSteps, RescaleMultipliesEveryElement) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << tensor::dtype_name(c.dtype));
        const Tensor x = image(c.channels, c.dtype);
        const Tensor y = RescaleStep(0.5).apply(x);
        EXPECT_EQ(y.dims(), x.dims());
        EXPECT_EQ(y.dtype(), c.dtype);
        const auto in = values(x);
        const auto out = values(y);
        ASSERT_EQ(out.size(), in.size());
        // Halving is exact in either type.
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] * 0.5f) << i;
        const auto third = values(RescaleStep(1.0 / 3.0).apply(x));
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(third[i], in[i] / 3.0, tolerance(c.dtype, in[i] / 3.0));
    }
}

TEST(OptionalSteps, NormalizeByChannel) {
    const std::vector<double> means3 = {0.48145466, 0.4578275, 0.40821073};
    const std::vector<double> stds3 = {0.26862954, 0.26130258, 0.27577711};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << tensor::dtype_name(c.dtype));
        const std::vector<double> mean = c.channels == 3 ? means3 : std::vector<double>{0.5};
        const std::vector<double> std = c.channels == 3 ? stds3 : std::vector<double>{0.25};
        const Tensor x = image(c.channels, c.dtype);
        const Tensor y = NormalizeStep(NormalizeStep::Lists{mean, std}).apply(x);
        EXPECT_EQ(y.dims(), x.dims());
        EXPECT_EQ(y.dtype(), c.dtype);
        const auto in = values(x);
        const auto out = values(y);
        const std::size_t plane = 3 * 4;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::size_t ch = i / plane;
            const double expected = (in[i] - static_cast<float>(mean[ch])) / static_cast<float>(std[ch]);
            EXPECT_NEAR(out[i], expected, tolerance(c.dtype, expected)) << i;
        }
    }
}

TEST(OptionalSteps, NormalizeMapsTheUnitRangeOntoMinusOneToOne) {
    const Tensor x = tensor::from_vector<float>({0, 1, 0.5f, 0, 1, 0.5f, 0, 1, 0.5f}, {3, 1, 3});
    const Tensor y = normalize_image_channels(x, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5});
    EXPECT_EQ(values(y), (std::vector<float>{-1, 1, 0, -1, 1, 0, -1, 1, 0}));
    // A batch is normalised channel by channel in each image.
    const Tensor batch = tensor::stack({x, x}, 0);
    EXPECT_EQ(values(normalize_image_channels(batch, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5})),
              (std::vector<float>{-1, 1, 0, -1, 1, 0, -1, 1, 0, -1, 1, 0, -1, 1, 0, -1, 1, 0}));
}

TEST(OptionalSteps, EmptyStepsHandTheSameStorageOn) {
    for (const auto& c : kCases) {
        const Tensor x = image(c.channels, c.dtype);
        const Tensor r = RescaleStep().apply(x);
        const Tensor n = NormalizeStep().apply(x);
        EXPECT_TRUE(r.shares_storage(x));
        EXPECT_TRUE(n.shares_storage(x));
        EXPECT_EQ(r.dims(), x.dims());
        EXPECT_EQ(n.layout().start_offset(), x.layout().start_offset());
    }
}

TEST(OptionalSteps, ChannelCountsMustMatch) {
    struct Fault {
        std::size_t channels;
        std::vector<double> mean, std;
        std::string message;
    };
    const Fault faults[] = {
        {1, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, "Num channels (1) must match number of mean (3) and std (3)."},
        {4, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, "Num channels (4) must match number of mean (3) and std (3)."},
        {3, {0.5, 0.5}, {0.5, 0.5, 0.5}, "Num channels (3) must match number of mean (2) and std (3)."},
        {3, {0.5, 0.5, 0.5}, {}, "Num channels (3) must match number of mean (3) and std (0)."},
    };
    for (const auto& f : faults) {
        const NormalizeStep step(NormalizeStep::Lists{f.mean, f.std});
        try {
            step.apply(image(f.channels, DType::F32));
            ADD_FAILURE() << "no error for " << f.message;
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), f.message);
        }
    }
    // Below rank 3 there is no channel axis: the tensor library's dimension error.
    EXPECT_THROW(normalize_image_channels(tensor::zeros({3, 4}), {0.5}, {0.5}), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_vision
