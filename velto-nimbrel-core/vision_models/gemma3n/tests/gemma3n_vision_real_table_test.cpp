// The vision tower's real block table at its real shapes, with random
// weights: every tensor is read once under its name, the residual names are
// the load names (548 with the stem bias, 547 for the old upload), and a
// forward over a small image equals the same table's PyTorch transcription.

#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_vision_torch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;
using namespace gemma3n::testing;

TEST(Gemma3nVisionRealTable, BuildsFromItsNamesAndMatchesTorch) {
    const VisionArchitecture arch = gemma3n_vision_architecture();
    const TensorSpecs specs = tower_specs(arch, true);
    ASSERT_EQ(specs.size(), 548u);
    const std::map<std::string, Tensor> weights = random_tensors(specs, 3);
    const Tensor pixels = [] {
        tensor::Generator g(9);
        return tensor::randn(Shape{1, 3, 64, 64}, 0.0, 1.0, DType::F32, &g);
    }();
    std::optional<Tensor> ours;
    for (const bool bias : {true, false}) {
        SCOPED_TRACE(bias ? "stem bias" : "old upload");
        std::map<std::string, Tensor, std::less<>> held(weights.begin(), weights.end());
        if (!bias) held.erase("conv_stem.conv.bias");
        std::map<std::string, Shape> want;
        for (const auto& [n, t] : held) want.emplace(n, t.shape());
        EXPECT_EQ(want.size(), bias ? 548u : 547u);
        std::vector<std::string> read;
        const Gemma3nVisionEncoder tower = Gemma3nVisionEncoder::create(
            ShardedWeights(std::make_unique<RecordingProvider>(std::move(held), &read), DType::F32, tensor::Device::cpu()));
        EXPECT_EQ(tower.old_weights, !bias);
        std::map<std::string, Shape> got;
        for (const auto& [n, t] : gemma3n_vision_residual_tensors(tower)) EXPECT_TRUE(got.emplace(n, t.shape()).second) << n;
        EXPECT_EQ(got, want);
        EXPECT_EQ(read.size(), want.size());
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), want.size());
        if (bias) ours = tower.forward(pixels);
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->shape(), (Shape{1, 2048, 16, 16}));
    const auto values = ours->flatten_all().to_vec<float>();
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));

    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    std::map<std::string, Tensor> inputs = weights;
    inputs.emplace("pixels", pixels);
    // Eighty-four random blocks amplify rounding: the reference runs in F64,
    // and ours may lie from it at most twice as far as PyTorch's own F32 run.
    const std::string call = fmt::format("tower(W('pixels'), {}, {}, {}, (16, 16))", python_stages(arch), arch.fused_out,
                                         arch.fused_expansion);
    const auto ref = run_torch_jobs({{inputs, std::string(kTorchTower) + "f32 = " + call + "\n_W = W\n" +
                                                  "W = lambda n: _W(n).double()\n" +
                                                  "o['logits'] = torch.stack([" + call + ".float(), f32])\n"}},
                                    {0});
    ASSERT_TRUE(ref);
    const Tensor exact = (*ref)[0].narrow(0, 0, 1).squeeze(0), torch_f32 = (*ref)[0].narrow(0, 1, 1).squeeze(0);
    ASSERT_EQ(exact.shape(), ours->shape());
    const float scale = max_abs_diff(exact, tensor::zeros_like(exact));
    EXPECT_LE(max_abs_diff(*ours, exact), 2 * max_abs_diff(torch_f32, exact) + 1e-4f * scale);
    EXPECT_LE(max_abs_diff(*ours, exact), 0.05f * scale);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
