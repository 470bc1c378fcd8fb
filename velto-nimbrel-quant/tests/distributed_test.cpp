#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Tensor;

TEST(ParallelLayers, RowParallelAddsItsBiasAfterThePassThroughSum) {
    const Tensor w = random_tensor({4, 8}, 1), b = random_tensor({4}, 2);
    const QuantMethodHandle inner = UnquantLinear::create(w);
    const Tensor x = random_tensor({3, 8}, 3);
    const RowParallelLayer row(inner, b);
    EXPECT_EQ(row.forward(x).to_vec<float>(), (inner->forward(x) + b).to_vec<float>());
    EXPECT_EQ(RowParallelLayer(inner, std::nullopt).forward(x).to_vec<float>(), inner->forward(x).to_vec<float>());
    EXPECT_EQ(error_of([&] { RowParallelLayer(inner, b, SumAllReduce{std::nullopt}).forward(x); }),
              "No valid SumAllReduce implementation available");
    EXPECT_FALSE(row.unquantized_weight_bias()->bias);  // the inner layer's, not the wrapper's
    EXPECT_EQ(row.parallel_kind(), ParallelLayerKind::Row);
    EXPECT_EQ(row.name(), "unquant-linear");
}

TEST(ParallelLayers, QuantisationKeepsRowWrappersAndUnwrapsReplicated) {
    const QuantMethodHandle inner = UnquantLinear::create(random_tensor({4, 8}, 4, DType::BF16));
    const auto row = std::make_shared<RowParallelLayer>(inner, random_tensor({4}, 5));
    IsqCounter n{0};
    const QuantMethodHandle moved = row->apply_isq(row, std::nullopt, Device::cpu(), n, std::nullopt, {});
    EXPECT_EQ(moved->parallel_kind(), ParallelLayerKind::Row);
    EXPECT_EQ(static_cast<const RowParallelLayer&>(*moved).bias()->dtype(), DType::BF16);
    const auto rep = std::make_shared<ReplicatedLayer>(inner);
    EXPECT_EQ(rep->apply_isq(rep, IsqType::Q8_0, Device::cpu(), n, std::nullopt, {})->parallel_kind(), std::nullopt);
    EXPECT_EQ(rep->add_delta_w(tensor::zeros({4, 8}, DType::BF16))->parallel_kind(), std::nullopt);
    EXPECT_EQ(rep->debug_string().rfind("ReplicatedLayer(UnquantLinear", 0), 0u);
    const ColumnParallelLayer col(inner, std::nullopt);
    EXPECT_EQ(error_of([&] { col.gather_forward_with_act_cast(tensor::ones({1}), tensor::ones({1})); }),
              "unquant-linear does not support `gather_forward`. Please raise an issue.");
}

TEST(ParallelLayers, StatsNeedTheOnlyHandleToTheInnerLayer) {
    QuantMethodHandle inner = UnquantLinear::create(random_tensor({4, 8}, 6));
    ReplicatedLayer rep(inner);
    EXPECT_EQ(error_of([&] { rep.begin_stats_tracking(); }), "Failed to get &mut to weight");
    inner.reset();
    rep.begin_stats_tracking();
    rep.forward(random_tensor({2, 8}, 7));
    EXPECT_EQ(rep.end_stats_tracking().dims(), std::vector<std::size_t>{8});
}

}  // namespace
}  // namespace velto_nimbrel_quant
