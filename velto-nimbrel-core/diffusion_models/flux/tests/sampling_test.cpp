// The latent state, the schedule, the denoising loop and the pixel mapping.

#include "velto-nimbrel-core/diffusion_models/flux/sampling.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::diffusion_models::flux {
namespace {

using tensor::DType;
using tensor::Tensor;

TEST(FluxSchedule, PlainAndShifted) {
    struct Case {
        std::size_t steps;
        std::optional<TimeShift> shift;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {4, std::nullopt, {1.0, 0.75, 0.5, 0.25, 0.0}},
        {4, TimeShift{1024, 0.5, 1.15}, {1.0, 0.849235, 0.652489, 0.384945, 0.0}},
        {1, TimeShift{256, 0.5, 1.15}, {1.0, 0.0}},
        {0, std::nullopt, {0.0}},
    };
    for (const Case& c : cases) {
        const auto t = flux_schedule(c.steps, c.shift);
        ASSERT_EQ(t.size(), c.expected.size());
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.expected[i], 1e-6) << c.steps << " " << i;
    }
    // mu follows the line through (256, base) and (4096, max): at 4096 it is
    // max_shift, so t = 0.5 becomes e^mu / (1 + e^mu).
    const auto t = flux_schedule(2, TimeShift{4096, 0.5, 1.15});
    EXPECT_NEAR(t[1], std::exp(1.15) / (1 + std::exp(1.15)), 1e-12);
}

TEST(FluxState, PackUnpackAndIds) {
    struct Case {
        std::size_t height, width, cells_h, cells_w;
    };
    const Case cases[] = {{552, 552, 35, 35}, {1024, 512, 64, 32}, {1000, 600, 63, 38}};
    for (const Case& c : cases) {
        tensor::Generator gen(1);
        const Tensor noise = flux_noise(2, c.height, c.width, tensor::Device::cpu(), &gen);
        ASSERT_EQ(noise.shape(), tensor::Shape({2, 16, 2 * c.cells_h, 2 * c.cells_w}));
        const Tensor text = tensor::randn({2, 7, 8}, 0, 1, DType::F32, &gen);
        const FluxState s = flux_state_new(text, tensor::zeros({2, 5}), noise);
        const std::size_t n = c.cells_h * c.cells_w;
        ASSERT_EQ(s.img.shape(), tensor::Shape({2, n, 64}));
        ASSERT_EQ(s.img_ids.shape(), tensor::Shape({2, n, 3}));
        ASSERT_EQ(s.txt_ids.shape(), tensor::Shape({2, 7, 3}));
        EXPECT_TRUE(s.txt.shares_storage(text));
        const auto ids = s.img_ids.to_vec<float>();
        EXPECT_EQ(std::vector<float>(ids.begin() + 3, ids.begin() + 6), (std::vector<float>{0, 0, 1}));
        EXPECT_EQ(std::vector<float>(ids.begin() + 3 * c.cells_w, ids.begin() + 3 * c.cells_w + 3),
                  (std::vector<float>{0, 1, 0}));
        // Entry k·4 + dy·2 + dx of cell (i, j) is channel k at (2i + dy, 2j + dx).
        const std::size_t i = 1, j = 2, k = 5, dy = 1, dx = 0;
        const float packed = s.img.get(1).get(i * c.cells_w + j).get(k * 4 + dy * 2 + dx).to_scalar<float>();
        EXPECT_EQ(packed, noise.get(1).get(k).get(2 * i + dy).get(2 * j + dx).to_scalar<float>());
        EXPECT_EQ(flux_unpack(s.img, c.height, c.width).to_vec<float>(), noise.to_vec<float>());
    }
    EXPECT_THROW(flux_state_new(tensor::zeros({1, 2, 3}), tensor::zeros({1, 3}), tensor::zeros({16, 4, 4})), base::Error);
    EXPECT_THROW(flux_unpack(tensor::zeros({4, 64}), 32, 32), base::Error);
    EXPECT_THROW(flux_noise(1, 16, 16, tensor::Device::cuda(0)), base::Error);
}

TEST(FluxNoise, SeededIsRepeatableUnseededIsNot) {
    tensor::Generator a(5), b(5);
    EXPECT_EQ(flux_noise(1, 32, 32, tensor::Device::cpu(), &a).to_vec<float>(),
              flux_noise(1, 32, 32, tensor::Device::cpu(), &b).to_vec<float>());
    EXPECT_NE(flux_noise(1, 32, 32, tensor::Device::cpu()).to_vec<float>(),
              flux_noise(1, 32, 32, tensor::Device::cpu()).to_vec<float>());
}

TEST(FluxPixels, MapsTheRangeToBytes) {
    const Tensor p = tensor::from_vector<float>({-2.0f, -1.0f, 0.0f, 1.0f, 3.0f, 0.5f});
    EXPECT_EQ(flux_pixels_to_u8(p).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 0, 127, 255, 255, 191}));
}

TEST(FluxDenoise, EulerStepsOverTheSchedule) {
    const FluxWidths widths{.hidden = 16, .mlp = 32, .axes_dim = {2, 2, 4}};
    const FluxConfig config{8, 6, 5, 2, 1, 1, false};
    pv_testing::TempDir dir;
    tensor::save_safetensors(testing::tiny_flux_weights(config, widths, 3), dir / "flux.safetensors");
    FluxTransformer model(config,
                          velto_nimbrel_quant::safetensors_mmap_load_b({dir / "flux.safetensors"}, DType::F32,
                                                                       tensor::Device::cpu()),
                          tensor::Device::cpu(), false, widths);
    tensor::Generator gen(8);
    const Tensor noise = tensor::randn({1, 2, 4, 4}, 0, 1, DType::F32, &gen);
    const FluxState s = flux_state_new(tensor::randn({1, 3, 5}, 0, 1, DType::F32, &gen),
                                       tensor::randn({1, 6}, 0, 1, DType::F32, &gen), noise);
    const auto schedule = flux_schedule(4);
    std::vector<Tensor> steps;
    const Tensor out = flux_denoise(model, s, schedule, std::nullopt, [&](const Tensor& x) { steps.push_back(x); });
    ASSERT_EQ(steps.size(), 4u);
    // Each step adds −0.25 times the prediction at its own time.
    Tensor x = s.img;
    for (std::size_t k = 0; k < 4; ++k) {
        const Tensor pred = model.forward({.img = x, .img_ids = s.img_ids, .txt = s.txt, .txt_ids = s.txt_ids,
                                           .timesteps = tensor::full(schedule[k], {1}), .y = s.vec});
        x = x + pred * -0.25;
        const auto a = x.to_vec<float>(), b = steps[k].to_vec<float>();
        for (std::size_t e = 0; e < a.size(); ++e) ASSERT_NEAR(a[e], b[e], 1e-5);
    }
    EXPECT_EQ(out.to_vec<float>(), steps.back().to_vec<float>());
    // No steps: the latent comes back untouched.
    EXPECT_TRUE(flux_denoise(model, s, flux_schedule(0)).shares_storage(s.img));
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::flux
