#include "velto-nimbrel-core/models/granite/mlp.hpp"

#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto_nimbrel_core::models::granite {
namespace {

using tensor::DType;
using tensor::Tensor;
namespace vq = velto_nimbrel_quant;

float max_diff(const Tensor& a, const Tensor& b) {
    const auto v = tensor::abs(tensor::sub(a, b)).contiguous().to_vec<float>();
    return v.empty() ? 0.0f : *std::max_element(v.begin(), v.end());
}

TEST(GraniteMlp, SplitHalvesListingClonesAndDeltaRefusal) {
    constexpr std::size_t kHidden = 6, kInter = 4;
    tensor::Generator g(5);
    const Tensor input = tensor::randn({2 * kInter, kHidden}, 0, 0.5, DType::F32, &g);
    const Tensor output = tensor::randn({kHidden, kInter}, 0, 0.5, DType::F32, &g);
    GraniteMlp mlp({kHidden, kInter}, vq::UnquantLinear::create(input), vq::UnquantLinear::create(output));
    EXPECT_EQ(mlp.activation().kind, layers::Activation::Kind::Silu);
    EXPECT_EQ(mlp.params(), (std::vector<std::size_t>{kHidden, kInter}));

    // silu(first half) · second half, as a naive gated MLP over the two row halves.
    const Tensor x = tensor::randn({1, 3, kHidden}, 0, 1, DType::F32, &g);
    const Tensor gate = tensor::matmul(x, input.narrow(0, 0, kInter).t());
    const Tensor up = tensor::matmul(x, input.narrow(0, kInter, kInter).t());
    const Tensor naive = tensor::matmul(tensor::mul(tensor::silu(gate), up), output.t());
    EXPECT_LT(max_diff(mlp.forward(x), naive), 1e-5f);

    const auto handles = mlp.quantizable_layers();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(*handles[0], mlp.input_linear());
    EXPECT_EQ(*handles[1], mlp.output_linear());
    auto clone = mlp.clone_boxed();
    const vq::QuantMethodHandle old_output = mlp.output_linear();
    EXPECT_EQ(*clone->quantizable_layers()[1], old_output);
    *handles[1] = vq::UnquantLinear::create(tensor::zeros({kHidden, kInter}, DType::F32));
    EXPECT_EQ(*clone->quantizable_layers()[1], old_output);
    EXPECT_LT(max_diff(clone->forward(x), naive), 1e-5f);

    try {
        (void)mlp.with_added_deltas({std::nullopt, std::nullopt});
        FAIL() << "deltas accepted";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "LoRA adapter not supported for GraniteMlp");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::granite
