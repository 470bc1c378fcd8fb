#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

TEST(UnquantLinear, ForwardMatchesNaiveLinearForEveryBatchRank) {
    struct Case {
        Shape x;
        bool bias;
        Shape out;
    };
    const Case cases[] = {
        {{3, 4}, true, {3, 8}},
        {{2, 3, 4}, true, {2, 3, 8}},
        {{1, 2, 3, 4}, false, {1, 2, 3, 8}},
        {{5, 4}, false, {5, 8}},
    };
    const Tensor w = random_tensor({8, 4}, 1);
    const Tensor b = random_tensor({8}, 2);
    for (const Case& c : cases) {
        const Tensor x = random_tensor(c.x, 3);
        UnquantLinear layer(w, c.bias ? std::optional(b) : std::nullopt);
        const Tensor y = layer.forward(x);
        EXPECT_EQ(y.shape(), c.out) << c.x.to_string();
        const std::size_t rows = x.elem_count() / 4;
        const auto bv = b.to_vec<float>();
        const auto ref = naive_linear(x.to_vec<float>(), w.to_vec<float>(), c.bias ? &bv : nullptr, rows, 4, 8);
        EXPECT_LT(max_abs_diff(y.contiguous().to_vec<float>(), ref), 1e-5) << c.x.to_string();
    }
}

}  // namespace
}  // namespace velto_nimbrel_quant
