#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_vision_torch.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;
using namespace gemma3n::testing;

TEST(Gemma3nVision, ExpandedChannels) {
    const std::tuple<std::size_t, double, std::size_t> cases[] = {
        {64, 4.0, 256}, {128, 6.0, 768}, {256, 4.0, 1024}, {640, 1.0, 640}, {1920, 2.0, 3840},
        {10, 1.0, 16},  {4, 1.0, 8},     {20, 1.0, 24},
    };
    for (const auto& [in, e, mid] : cases) EXPECT_EQ(expanded_channels(in, e), mid) << in << " x " << e;
}

TEST(Gemma3nVision, SamePaddingSizes) {
    struct Case {
        std::size_t n, k, s, out;
        float first_row_sum;  // of a map of ones after padding: 0 when a zero row leads
    };
    const Case cases[] = {{384, 3, 2, 385, 1}, {96, 5, 2, 99, 0}, {10, 3, 1, 12, 0}, {10, 1, 1, 10, 1}};
    for (const Case& c : cases) {
        const Tensor y = same_pad(tensor::ones(Shape{1, 1, c.n, c.n}), c.k, c.s);
        EXPECT_EQ(y.dim(2), c.out) << c.n << " k" << c.k << " s" << c.s;
        EXPECT_EQ(y.dim(3), c.out);
        EXPECT_EQ(y.narrow(2, 0, 1).narrow(3, 1, 1).to_vec<float>()[0], c.first_row_sum);
    }
}

TEST(Gemma3nVision, TowerMatchesTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const VisionArchitecture arch = small_architecture();
    struct Case {
        bool stem_bias;
        std::size_t h, w;  // 64 → a 4 × 4 fused map pooled to 2 × 2; 80 → 5 × 5 resized
    };
    const Case cases[] = {{true, 64, 64}, {true, 80, 80}, {false, 64, 48}, {true, 64, 32}};
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    std::vector<Tensor> pixels;
    tensor::Generator g(5);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(tower_specs(arch, cases[n].stem_bias), 20 + n)));
        pixels.push_back(tensor::randn(Shape{2, 3, cases[n].h, cases[n].w}, 0.0, 1.0, DType::F32, &g));
        auto t = cks.back()->tensors;
        t.emplace("pixels", pixels.back());
        jobs.push_back({t, fmt::format("o['logits'] = tower(W('pixels'), {}, {}, {}, (2, 2))", python_stages(arch),
                                       arch.fused_out, arch.fused_expansion)});
    }
    jobs[0].body = std::string(kTorchTower) + jobs[0].body;
    const auto refs = run_torch_jobs(jobs, {0});
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(fmt::format("case {}", n));
        const Gemma3nVisionEncoder tower = Gemma3nVisionEncoder::create(cks[n]->weights(DType::F32), &arch);
        EXPECT_EQ(tower.old_weights, !cases[n].stem_bias);
        const Tensor got = tower.forward(pixels[n]);
        EXPECT_EQ(got.shape(), (Shape{2, arch.fused_out, 2, 2}));
        const Tensor& ref = (*refs)[n];
        EXPECT_LE(max_abs_diff(got, ref), 1e-3f * max_abs_diff(ref, tensor::zeros_like(ref)));
    }
}

TEST(Gemma3nVision, ResidualNamesAreTheLoadNames) {
    const VisionArchitecture arch = small_architecture();
    for (bool bias : {true, false}) {
        std::vector<std::string> read;
        const TensorSpecs specs = tower_specs(arch, bias);
        const Gemma3nVisionEncoder tower = Gemma3nVisionEncoder::create(recorded(specs, &read), &arch);
        std::map<std::string, Shape> want;
        for (const auto& [n, s] : specs) want.emplace(n, s);
        std::map<std::string, Shape> got;
        for (const auto& [n, t] : gemma3n_vision_residual_tensors(tower)) EXPECT_TRUE(got.emplace(n, t.shape()).second) << n;
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), want.size());
    }
}

// The fixed tower's table: the shapes its stages give and its tensor counts.
TEST(Gemma3nVision, FixedTable) {
    const auto stages = gemma3n_vision_block_specs();
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[0].size(), 3u);
    EXPECT_EQ(stages[1].size(), 5u);
    EXPECT_EQ(stages[2].size(), 37u);
    EXPECT_EQ(stages[3].size(), 39u);
    EXPECT_TRUE(std::holds_alternative<AttentionSpec>(stages[2][9]));
    EXPECT_TRUE(std::holds_alternative<DepthwiseSpec>(stages[2][36]));
    EXPECT_TRUE(std::holds_alternative<DepthwiseSpec>(stages[3][38]));
    EXPECT_EQ(std::get<AttentionSpec>(stages[3][1]).key_dim, 96u);
    const VisionArchitecture a = gemma3n_vision_architecture();
    EXPECT_EQ(tower_specs(a, true).size(), 548u);
    EXPECT_EQ(tower_specs(a, false).size(), 547u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
