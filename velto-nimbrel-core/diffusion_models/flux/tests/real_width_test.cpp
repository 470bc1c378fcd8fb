// The transformer at its real widths (one block of each kind, a few tokens)
// against the torch implementation of the same maths.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/flux_reference.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::diffusion_models::flux {
namespace {

using tensor::DType;
using tensor::Tensor;

TEST(FluxRealWidth, OneBlockOfEachKindMatchesTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
    const FluxWidths widths{};
    const FluxConfig config{64, 16, 32, 24, 1, 1, false};
    auto w = testing::tiny_flux_weights(config, widths, 61, "", 0.02);
    pv_testing::TempDir dir;
    tensor::save_safetensors(w, dir / "flux.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "flux.safetensors"}, DType::F32, tensor::Device::cpu());
    FluxTransformer model(config, vb);
    tensor::Generator gen(6);
    std::vector<float> ids;
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t k = 0; k < 3; ++k) ids.insert(ids.end(), {0.0f, float(r), float(k)});
    const FluxInputs in{
        .img = tensor::randn({1, 6, 64}, 0, 1, DType::F32, &gen),
        .img_ids = tensor::from_vector(ids, {1, 6, 3}),
        .txt = tensor::randn({1, 4, 32}, 0, 1, DType::F32, &gen),
        .txt_ids = tensor::zeros({1, 4, 3}),
        .timesteps = tensor::full(0.5, {1}),
        .y = tensor::randn({1, 16}, 0, 1, DType::F32, &gen),
        .guidance = std::nullopt,
    };
    const Tensor ours = model.forward(in);
    auto inputs = std::move(w);
    testing::add_flux_settings(inputs, config, widths);
    inputs["img"] = in.img;
    inputs["img_ids"] = in.img_ids;
    inputs["txt"] = in.txt;
    inputs["txt_ids"] = in.txt_ids;
    inputs["t"] = in.timesteps;
    inputs["y"] = in.y;
    const auto ref = velto_nimbrel_core::testing::run_torch(
        inputs, std::string(testing::kTorchFlux) +
                    "o['pred'] = flux(i, '', i['img'], i['img_ids'], i['txt'], i['txt_ids'], i['t'], i['y'])\n");
    ASSERT_TRUE(ref) << "the torch reference failed";
    const auto a = ours.to_vec<float>(), r = ref->at("pred").to_vec<float>();
    ASSERT_EQ(a.size(), r.size());
    // The attention products run in F16.
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], r[k], 2e-2 * (1 + std::fabs(r[k]))) << k;
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::flux
