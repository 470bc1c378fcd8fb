// Several weights over one input: the grouped product equals the separate
// products value for value, on every kernel path.

#include "platform/tensor/quantized/grouped_linear.hpp"
#include "platform/tensor/quantized/linear.hpp"

#include "platform/tensor/cpu_features.hpp"
#include "platform/base/error.hpp"
#include "tools/testing/random_tensor.hpp"

#include <gtest/gtest.h>

namespace tensor {
namespace {

using pv_testing::random_matrix;

struct Weight {
    GgmlDType type;
    std::size_t n;
    bool bias;
};

TEST(LinearGroup, EqualsTheSeparateProductsOnEveryPath) {
    struct Case {
        const char* name;
        std::vector<Weight> weights;
        std::size_t k;
        std::vector<std::size_t> x_dims;  // leading dims of x; k is appended
        DType x_dtype = DType::F32;
    };
    const std::vector<Case> cases = {
        // q/k/v-like: Q4K and Q6K share Q8K activations; runs cross the weights' ends.
        {"q4k q6k q4k, one row", {{GgmlDType::Q4K, 7, true}, {GgmlDType::Q6K, 130, false}, {GgmlDType::Q4K, 33, true}}, 512, {1, 1}},
        {"two rows", {{GgmlDType::Q4K, 65, false}, {GgmlDType::Q6K, 9, true}}, 256, {2}},
        {"three rows, bf16 in", {{GgmlDType::Q6K, 258, true}, {GgmlDType::Q5K, 3, false}}, 768, {1, 3}, DType::BF16},
        {"q8_0 and q4_0", {{GgmlDType::Q8_0, 37, true}, {GgmlDType::Q4_0, 129, true}}, 96, {1}},
        {"one weight", {{GgmlDType::Q4K, 1, true}}, 256, {1}},
        // Taken apart: other activation types, and many rows.
        {"mixed activation types", {{GgmlDType::Q8_0, 5, false}, {GgmlDType::Q4K, 6, true}}, 256, {1}},
        {"five rows", {{GgmlDType::Q4K, 17, true}, {GgmlDType::Q6K, 40, false}}, 256, {5}},
        {"f32 blocks", {{GgmlDType::F32, 5, true}, {GgmlDType::Q8_0, 6, false}}, 64, {1}},
    };
    std::uint32_t seed = 11;
    for (const Case& c : cases) {
        std::vector<QTensor> w;
        std::vector<Tensor> b;
        for (const Weight& spec : c.weights) {
            w.push_back(QTensor::quantize(random_matrix({spec.n, c.k}, seed++), spec.type));
            b.push_back(spec.bias ? random_matrix({1, spec.n}, seed++).reshape(Shape{spec.n}) : Tensor());
        }
        std::vector<std::size_t> dims = c.x_dims;
        dims.push_back(c.k);
        const Tensor x = random_matrix({Shape(dims).elem_count() / c.k, c.k}, seed++).reshape(Shape(dims)).to_dtype(c.x_dtype);
        std::vector<const QTensor*> ws;
        for (const QTensor& q : w) ws.push_back(&q);
        for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512}) {
            if (level > detected_simd_level()) continue;
            ScopedSimdLevel cap(level);
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(static_cast<int>(level)));
            const std::vector<Tensor> got = linear_group(x, ws, b);
            ASSERT_EQ(got.size(), w.size());
            for (std::size_t i = 0; i < w.size(); ++i) {
                const Tensor want = linear(x, w[i], b[i]);
                ASSERT_EQ(got[i].shape(), want.shape()) << "weight " << i;
                ASSERT_EQ(got[i].dtype(), c.x_dtype) << "weight " << i;
                const auto g = got[i].to_dtype(DType::F32).to_vec<float>(), e = want.to_dtype(DType::F32).to_vec<float>();
                for (std::size_t j = 0; j < g.size(); ++j) ASSERT_EQ(g[j], e[j]) << "weight " << i << " value " << j;
            }
        }
    }
}

TEST(LinearGroup, RefusesWhatTheSeparateProductsRefuse) {
    const QTensor good = QTensor::quantize(random_matrix({4, 256}, 1), GgmlDType::Q4K);
    const QTensor narrow = QTensor::quantize(random_matrix({4, 512}, 2), GgmlDType::Q4K);
    const Tensor x = random_matrix({1, 256}, 3);
    const QTensor* mismatched[] = {&good, &narrow};
    EXPECT_THROW(linear_group(x, mismatched), base::Error);
    const QTensor* both[] = {&good, &good};
    const Tensor wrong_bias[] = {Tensor(), random_matrix({1, 5}, 4).reshape(Shape{5})};
    EXPECT_THROW(linear_group(x, both, wrong_bias), base::Error);
}

}  // namespace
}  // namespace tensor
