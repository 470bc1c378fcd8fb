#include "velto-nimbrel-core/layers/scaled_embedding.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace velto_nimbrel_core::layers {
namespace {

using tensor::DType;
using tensor::Tensor;

Tensor table(std::size_t vocab, std::size_t hidden, DType dtype = DType::F32) {
    tensor::Generator g(5);
    return tensor::randn({vocab, hidden}, 0.0, 1.0, DType::F32, &g).to_dtype(dtype);
}

// The rows of `t` at `ids`, each element times `scale`, rounded to the
// table's type as the layer's output is.
std::vector<float> expected_rows(const Tensor& t, const std::vector<std::int64_t>& ids, double scale) {
    const auto values = t.to_dtype(DType::F32).to_vec<float>();
    const std::size_t hidden = t.dim(-1);
    std::vector<float> out;
    for (std::int64_t id : ids)
        for (std::size_t j = 0; j < hidden; ++j)
            out.push_back(static_cast<float>(values[static_cast<std::size_t>(id) * hidden + j] * scale));
    if (t.dtype() == DType::F32) return out;
    return tensor::from_vector(out).to_dtype(t.dtype()).to_dtype(DType::F32).to_vec<float>();
}

TEST(ScaledEmbedding, RowsTimesTheScale) {
    struct Case {
        DType table_type;
        DType id_type;
        double scale;
    };
    const Case cases[] = {
        {DType::F32, DType::U32, 1.0},  {DType::F32, DType::I64, 45.254833995939045},
        {DType::BF16, DType::U32, 8.0}, {DType::BF16, DType::I64, 0.3},
    };
    // (2, 5) ids with a repeated one.
    const std::vector<std::int64_t> ids = {3, 0, 15, 3, 7, 1, 1, 14, 9, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << tensor::dtype_name(c.table_type) << " table, "
                                        << tensor::dtype_name(c.id_type) << " ids, scale " << c.scale);
        const Tensor t = table(16, 6, c.table_type);
        const ScaledEmbedding layer{t, c.scale};
        EXPECT_TRUE(layer.embeddings.shares_storage(t));
        const Tensor id_tensor = tensor::from_vector(ids, {2, 5}).to_dtype(c.id_type);
        const Tensor out = layer.forward(id_tensor);
        EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, 5, 6}));
        EXPECT_EQ(out.dtype(), c.table_type);
        const auto got = out.to_dtype(DType::F32).to_vec<float>();
        const auto want = expected_rows(t, ids, c.scale);
        ASSERT_EQ(got.size(), want.size());
        // A scale of 1 gives the rows exactly; otherwise within the last bit
        // of the table's type.
        const double rel = c.scale == 1.0 ? 0.0 : c.table_type == DType::BF16 ? 1.0 / 128 : 1e-6;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], rel * std::fabs(want[i])) << i;
    }
}

// A table kept in BF16 or F16 with F32 rows looks up exactly what the widened
// table would: the rows are widened before the scale, never scaled narrow.
TEST(ScaledEmbedding, ANarrowTableWidensItsRowsBeforeTheScale) {
    const Tensor ids = tensor::from_vector<std::uint32_t>({3, 0, 15, 3, 7, 1}, {2, 3});
    for (const DType stored : {DType::BF16, DType::F16}) {
        SCOPED_TRACE(tensor::dtype_name(stored));
        const Tensor t = table(16, 6, stored);
        const ScaledEmbedding narrow{t, 45.254833995939045, DType::F32};
        const ScaledEmbedding wide{t.to_dtype(DType::F32), 45.254833995939045};
        const Tensor got = narrow.forward(ids);
        EXPECT_EQ(got.dtype(), DType::F32);
        EXPECT_EQ(got.to_vec<float>(), wide.forward(ids).to_vec<float>());
    }
}

TEST(ScaledEmbedding, AVocabularySizedTable) {
    const Tensor t = tensor::zeros({32000, 2048}, DType::BF16);
    const ScaledEmbedding layer{t, 45.25};
    const Tensor ids = tensor::from_vector<std::int64_t>({0, 1, 2, 31999, 4, 5, 6, 7, 8, 9}, {2, 5});
    const Tensor out = layer.forward(ids);
    EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, 5, 2048}));
    EXPECT_EQ(out.dtype(), DType::BF16);
}

TEST(ScaledEmbedding, EmptyIds) {
    const ScaledEmbedding layer{table(16, 2048), 2.0};
    EXPECT_EQ(layer.forward(tensor::zeros({0}, DType::U32)).dims(), (std::vector<std::size_t>{0, 2048}));
    EXPECT_EQ(layer.forward(tensor::zeros({2, 0}, DType::I64)).dims(), (std::vector<std::size_t>{2, 0, 2048}));
}

TEST(ScaledEmbedding, RefusedIdsLeaveTheTableAsItWas) {
    const Tensor t = table(16, 4);
    const auto before = t.to_vec<float>();
    const ScaledEmbedding layer{t, 2.0};
    const Tensor faulty[] = {
        tensor::from_vector<std::int64_t>({1, 16}),        // one past the vocabulary
        tensor::from_vector<std::uint32_t>({4000000000u}),  // far past it
        tensor::from_vector<std::int64_t>({-1, 2}),         // negative
        tensor::from_vector<float>({1.0f}),                 // not an integer type
    };
    for (const auto& ids : faulty) {
        EXPECT_THROW(layer.forward(ids), base::Error) << ids.shape().to_string();
        EXPECT_EQ(t.to_vec<float>(), before);
    }
    // A table without dimensions has no hidden size.
    const ScaledEmbedding scalar_table{tensor::scalar(1.0), 1.0};
    EXPECT_THROW(scalar_table.forward(tensor::from_vector<std::int64_t>({0})), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
