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

#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/uqff.hpp"
#include "tools/testing/testing.hpp"

#include <cstdlib>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using K = QuantizationConfig::Kind;

ShardedWeights weights_of(std::map<std::string, Tensor, std::less<>> tensors, DType dtype = DType::F32) {
    return ShardedWeights(std::make_unique<TensorMapProvider>(std::move(tensors)), dtype, Device::cpu());
}

QuantizationConfig config_of(K kind) {
    QuantizationConfig c;
    c.kind = kind;
    c.bits = 4;
    c.group_size = 64;
    return c;
}

std::vector<float> naive(const Tensor& x, const Tensor& w, const std::optional<Tensor>& b) {
    const auto [rows, in] = x.dims2();
    const std::size_t out = w.dim(0);
    const std::vector<float> bv = b ? b->to_vec<float>() : std::vector<float>{};
    return naive_linear(x.to_vec<float>(), w.to_vec<float>(), b ? &bv : nullptr, rows, in, out);
}

const Comm kComm{};

TEST(ParallelConstructors, ForwardAddsEachBiasExactlyOnce) {
    const Tensor w = random_tensor({6, 8}, 20), b = random_tensor({6}, 21), x = random_tensor({3, 8}, 22);
    const ShardedWeights vb = weights_of({{"p.weight", w}, {"p.bias", b}, {"nb.weight", w}});
    struct Case {
        const char* what;
        QuantMethodHandle layer;
        std::optional<Tensor> bias;
        ParallelLayerKind kind;
    };
    const Case cases[] = {
        {"column", ColumnParallelLayer::create(8, 6, std::nullopt, true, kComm, ShardSpec::Split{0, 0, 1},
                                               vb.push_prefix("p")),
         b, ParallelLayerKind::Column},
        {"row", RowParallelLayer::create(8, 6, std::nullopt, true, kComm, vb.push_prefix("p")), b,
         ParallelLayerKind::Row},
        {"replicated", ReplicatedLayer::create(8, 6, std::nullopt, true, vb.push_prefix("p")), b,
         ParallelLayerKind::Replicated},
        {"column without flag", ColumnParallelLayer::create(8, 6, std::nullopt, false, kComm, ShardSpec{},
                                                            vb.push_prefix("p")),
         std::nullopt, ParallelLayerKind::Column},
        {"row, flag but no stored bias", RowParallelLayer::create(8, 6, std::nullopt, true, kComm, vb.push_prefix("nb")),
         std::nullopt, ParallelLayerKind::Row},
        {"replicated without flag", ReplicatedLayer::create(8, 6, std::nullopt, false, vb.push_prefix("p")),
         std::nullopt, ParallelLayerKind::Replicated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(max_abs_diff(c.layer->forward(x).to_vec<float>(), naive(x, w, c.bias)), 1e-5);
        EXPECT_EQ(c.layer->parallel_kind(), c.kind);
        EXPECT_EQ(c.layer->name(), "unquant-linear");
        // Column and row wrappers hold the bias themselves; the replicated
        // layer's inner layer holds it.
        const bool inner_bias = c.kind == ParallelLayerKind::Replicated && c.bias;
        EXPECT_EQ(c.layer->unquantized_weight_bias()->bias.has_value(), inner_bias);
        EXPECT_EQ(c.layer->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    }
    EXPECT_EQ(error_of([&] { ReplicatedLayer::create(8, 6, std::nullopt, true, vb.push_prefix("nb")); }),
              "cannot find tensor nb.bias");
}

TEST(ParallelConstructors, RecordsCarryTheBiasOfWhicheverPartHoldsIt) {
    const Tensor w = random_tensor({4, 8}, 23), b = random_tensor({4}, 24);
    const ShardedWeights vb = weights_of({{"weight", w}, {"bias", b}});
    const UqffBytes with_bias = UnquantLinear::create(w, b)->serialize();
    EXPECT_EQ(ColumnParallelLayer::create(8, 4, std::nullopt, true, kComm, ShardSpec{}, vb)->serialize(), with_bias);
    EXPECT_EQ(RowParallelLayer::create(8, 4, std::nullopt, true, kComm, vb)->serialize(), with_bias);
    EXPECT_EQ(ReplicatedLayer::create(8, 4, std::nullopt, true, vb)->serialize(), with_bias);
    EXPECT_EQ(ReplicatedLayer::create(8, 4, std::nullopt, false, vb)->serialize(), UnquantLinear::create(w)->serialize());
    EXPECT_EQ(error_of([&] { ReplicatedLayer::create(8, 4, std::nullopt, true, vb)->serialize_with_bias(b); }),
              "`QuantizedSerde::serialize_with_bias` is not supported.");
}

TEST(ParallelConstructors, InnerLayerByConfiguration) {
    const Tensor w = random_tensor({4, 8}, 25);
    const Tensor f8 = w.to_dtype(DType::F8E4M3);
    const ShardedWeights vb = weights_of({{"plain.weight", w},
                                          {"fp8.weight", f8},
                                          {"fp8.weight_scale_inv", tensor::scalar(1.0)},
                                          {"block.weight", f8},
                                          {"block.weight_scale_inv", tensor::ones({1, 1})}},
                                         DType::BF16);
    QuantizationConfig blockwise = config_of(K::Fp8);
    blockwise.weight_block_size = std::vector<std::uint64_t>{128, 128};
    struct Case {
        std::optional<QuantizationConfig> config;
        const char* prefix;
        const char* kind_or_error;
    };
    const Case cases[] = {
        {std::nullopt, "plain", "unquant-linear"},
        {std::nullopt, "absent", "dummy"},
        {config_of(K::Fp8), "fp8", "pertensor-fp8-linear"},
        {blockwise, "block", "blockwise-fp8-linear"},
        {config_of(K::Mxfp4), "plain", "MXFP4Layer requires CUDA or Metal device."},
        {config_of(K::Afq), "plain", "AFQ checkpoints are not supported in this build"},
        {config_of(K::Bitsandbytes), "plain", "bitsandbytes checkpoints are not supported in this build"},
    };
    for (const Case& c : cases) {
        const ShardedWeights at = vb.push_prefix(c.prefix);
        const std::function<QuantMethodHandle()> builders[] = {
            [&] { return ColumnParallelLayer::create(8, 4, c.config, false, kComm, ShardSpec{}, at); },
            [&] { return RowParallelLayer::create(8, 4, c.config, false, kComm, at); },
            [&] { return ReplicatedLayer::create(8, 4, c.config, false, at); },
        };
        for (const auto& build : builders) {
            std::string got;
            try {
                got = std::string(build()->name());
            } catch (const base::Error& e) {
                got = e.what();
            }
            EXPECT_EQ(got, c.kind_or_error) << c.prefix;
        }
    }
    // GPTQ packs (bits 4, group 128, in 512, out 64) are refused on the processor.
    auto z = [](Shape shape, DType d) { return tensor::zeros(shape, d); };
    const ShardedWeights gptq = weights_of({{"qweight", z({64, 64}, DType::I32)}, {"qzeros", z({4, 8}, DType::I32)},
                                            {"g_idx", z({512}, DType::I32)}, {"scales", z({4, 64}, DType::F16)}});
    QuantizationConfig g = config_of(K::GptqAwq);
    g.group_size = 128;
    EXPECT_EQ(error_of([&] { ColumnParallelLayer::create(512, 64, g, true, kComm, ShardSpec{}, gptq); }),
              "GPTQ is only supported on CUDA.");
    EXPECT_EQ(error_of([&] { RowParallelLayer::create(512, 64, g, true, kComm, gptq); }),
              "GPTQ is only supported on CUDA.");
    EXPECT_EQ(error_of([&] { ReplicatedLayer::create(512, 64, g, true, gptq); }), "GPTQ is only supported on CUDA.");
    // A placeholder inside its wrapper fails on use.
    const QuantMethodHandle dummy = ColumnParallelLayer::create(8, 4, std::nullopt, true, kComm, ShardSpec{},
                                                                vb.push_prefix("absent"));
    EXPECT_EQ(dummy->parallel_kind(), ParallelLayerKind::Column);
    EXPECT_EQ(error_of([&] { dummy->forward(random_tensor({1, 8}, 26)); }),
              "DummyLayer should not ever be present in forward pass!");
}

TEST(ParallelConstructors, MergedChunksTakeEqualPartsOfTheRows) {
    const Tensor w = random_tensor({6, 4}, 27), b = random_tensor({6}, 28);
    const ShardedWeights vb = weights_of({{"gate_up.weight", w}, {"gate_up.bias", b}});
    const auto layers = ColumnParallelLayer::new_merged(4, 6, 2, std::nullopt, true, kComm, vb.push_prefix("gate_up"));
    ASSERT_EQ(layers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(layers[i]->dequantize_weight().to_vec<float>(), w.narrow(0, 3 * i, 3).contiguous().to_vec<float>());
        const Tensor x = random_tensor({2, 4}, 29);
        EXPECT_LT(max_abs_diff(layers[i]->forward(x).to_vec<float>(),
                               naive(x, w.narrow(0, 3 * i, 3).contiguous(), b.narrow(0, 3 * i, 3).contiguous())),
                  1e-5);
    }
    EXPECT_EQ(error_of([&] { ColumnParallelLayer::new_merged(4, 8, 2, std::nullopt, false, kComm,
                                                             vb.push_prefix("gate_up")); }),
              "shape mismatch for gate_up.weight, expected: [8, 4], got: [6, 4]");
}

TEST(ParallelConstructors, ImmediateRulesQuantiseSelectedLayersOnly) {
    const Tensor w = random_tensor({8, 64}, 30), b = random_tensor({8}, 31);
    const ShardedWeights vb = weights_of({{"mlp.weight", w}, {"mlp.bias", b}, {"attn.weight", w}});
    LoadScope scope(IsqSettingsRequest{IsqType::Q8_0, {Pattern("mlp")}, {}, nullptr});
    const QuantMethodHandle mlp = ColumnParallelLayer::create(64, 8, std::nullopt, true, kComm, ShardSpec{},
                                                              vb.push_prefix("mlp"));
    EXPECT_EQ(mlp->name(), "gguf");
    EXPECT_EQ(mlp->parallel_kind(), ParallelLayerKind::Column);
    const Tensor x = random_tensor({2, 64}, 32);
    EXPECT_LT(max_abs_diff(mlp->forward(x).to_vec<float>(), naive(x, w, b)), 0.05);
    EXPECT_EQ(ReplicatedLayer::create(64, 8, std::nullopt, false, vb.push_prefix("mlp"))->parallel_kind(), std::nullopt);
    const QuantMethodHandle attn = RowParallelLayer::create(64, 8, std::nullopt, false, kComm, vb.push_prefix("attn"));
    EXPECT_EQ(attn->name(), "unquant-linear");
    EXPECT_NE(dynamic_cast<const RowParallelLayer*>(attn.get()), nullptr);
    scope.finish();
}

TEST(ParallelConstructors, NcclIsNeverEnabled) {
    const char* saved = std::getenv("NIMBREL_NO_NCCL");
    const std::string keep = saved ? saved : "";
    const char* values[] = {nullptr, "", "1", "\xff\xfe"};
    for (const char* v : values) {
        if (v)
            setenv("NIMBREL_NO_NCCL", v, 1);
        else
            unsetenv("NIMBREL_NO_NCCL");
        EXPECT_FALSE(nccl_enabled());
    }
    if (saved)
        setenv("NIMBREL_NO_NCCL", keep.c_str(), 1);
    else
        unsetenv("NIMBREL_NO_NCCL");
}

TEST(MatformerLayers, SlicesKeepTheLeadingFeaturesAndRetainedLayers) {
    const std::size_t h = 2;
    const Tensor down = random_tensor({h, 8192}, 33);
    const Tensor gate = random_tensor({6, 4}, 34);
    const std::size_t layers = 4, per = 2;
    const Tensor per_layer = random_tensor({layers * per, 4}, 35);
    const ShardedWeights vb = weights_of({{"down.weight", down}, {"gate.weight", gate}, {"pli.weight", per_layer}});

    const QuantMethodHandle row = RowParallelLayer::new_matformer(2048, h, 8192, std::nullopt, false, kComm,
                                                                  vb.push_prefix("down"));
    EXPECT_EQ(row->parallel_kind(), ParallelLayerKind::Row);
    EXPECT_EQ(row->dequantize_weight().to_vec<float>(), down.narrow(1, 0, 2048).contiguous().to_vec<float>());

    const QuantMethodHandle col = ColumnParallelLayer::new_matformer(4, 3, 6, std::nullopt, false, kComm,
                                                                     vb.push_prefix("gate"));
    EXPECT_EQ(col->dequantize_weight().to_vec<float>(), gate.narrow(0, 0, 3).contiguous().to_vec<float>());
    const QuantMethodHandle whole = ColumnParallelLayer::new_matformer(4, 6, 6, std::nullopt, false, kComm,
                                                                       vb.push_prefix("gate"));
    EXPECT_EQ(whole->dequantize_weight().to_vec<float>(),
              ColumnParallelLayer::create(4, 6, std::nullopt, false, kComm, ShardSpec{}, vb.push_prefix("gate"))
                  ->dequantize_weight()
                  .to_vec<float>());

    const Tensor retained = tensor::from_vector<std::int64_t>({0, 2, 3});
    const QuantMethodHandle rep = ReplicatedLayer::new_matformer(4, layers * per, retained, layers, std::nullopt,
                                                                 false, vb.push_prefix("pli"));
    EXPECT_EQ(rep->parallel_kind(), ParallelLayerKind::Replicated);
    std::vector<float> expected;
    for (const std::size_t l : {0u, 2u, 3u}) {
        const auto part = per_layer.narrow(0, l * per, per).contiguous().to_vec<float>();
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(rep->dequantize_weight().dims(), (std::vector<std::size_t>{3 * per, 4}));
    EXPECT_EQ(rep->dequantize_weight().to_vec<float>(), expected);
    const QuantMethodHandle unsliced = ReplicatedLayer::new_matformer(4, layers * per, std::nullopt, layers,
                                                                      std::nullopt, false, vb.push_prefix("pli"));
    EXPECT_EQ(unsliced->dequantize_weight().to_vec<float>(), per_layer.to_vec<float>());
    EXPECT_EQ(ColumnParallelLayer::new_matformer(4, 3, 6, std::nullopt, false, kComm, vb.push_prefix("absent"))->name(),
              "dummy");
}

TEST(MatformerLayers, RefusesPrequantisedCheckpoints) {
    const ShardedWeights vb = weights_of({{"w.weight", random_tensor({8, 4}, 36)}});
    const std::string refusal = "Cannot load a matformer layer with a pre-quantized model.";
    const QuantizationConfig fp8 = config_of(K::Fp8), afq = config_of(K::Afq);
    const Tensor retained = tensor::from_vector<std::int64_t>({0, 1});
    EXPECT_EQ(error_of([&] { ColumnParallelLayer::new_matformer(4, 8, 8, fp8, false, kComm, vb.push_prefix("w")); }),
              refusal);
    EXPECT_EQ(error_of([&] { RowParallelLayer::new_matformer(4, 8, 4, fp8, false, kComm, vb.push_prefix("w")); }),
              refusal);
    EXPECT_EQ(error_of([&] { ReplicatedLayer::new_matformer(4, 8, retained, 2, fp8, false, vb.push_prefix("w")); }),
              refusal);
    // Without a retained list it is the plain constructor, loaders included.
    EXPECT_EQ(error_of([&] { ReplicatedLayer::new_matformer(4, 8, std::nullopt, 2, afq, false, vb.push_prefix("w")); }),
              error_of([&] { ReplicatedLayer::create(4, 8, afq, false, vb.push_prefix("w")); }));
    EXPECT_EQ(error_of([&] {
                  ReplicatedLayer::new_matformer(4, 8, tensor::from_vector<std::int64_t>({4}), 4, std::nullopt, false,
                                                 vb.push_prefix("w"));
              }),
              "retained decoder layer 4 out of range for 4 stored layers");
    EXPECT_EQ(error_of([&] {
                  ReplicatedLayer::new_matformer(4, 8, retained, 3, std::nullopt, false, vb.push_prefix("w"));
              }),
              "cannot split 8 rows into 3 decoder layers");
    EXPECT_NE(error_of([&] { RowParallelLayer::new_matformer(8, 8, 4, std::nullopt, false, kComm, vb.push_prefix("w")); }),
              "");
}

}  // namespace
}  // namespace velto_nimbrel_quant

#include <atomic>
#include <chrono>
#include <thread>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Tensor;

// A layer whose quantisation holds a pool thread until the test lets it go.
class HeldLayer final : public QuantMethod {
public:
    explicit HeldLayer(std::shared_ptr<std::atomic<bool>> go) : go_(std::move(go)) {}
    std::string debug_string() const override { return "HeldLayer"; }
    std::string_view name() const override { return "held"; }
    Tensor dequantize_weight() const override { return Tensor(); }
    Tensor forward(const Tensor& x) const override { return x; }
    std::pair<DType, Device> dtype_and_device() const override { return {DType::F32, Device::cpu()}; }
    QuantMethodHandle add_delta_w(const Tensor&) const override { return nullptr; }
    QuantMethodHandle apply_isq(QuantMethodHandle, std::optional<IsqType>, const Device&, IsqCounter&,
                                std::optional<std::vector<float>>, QuantizeOntoGuard) const override {
        while (!go_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return UnquantLinear::create(tensor::eye(2));
    }

private:
    std::shared_ptr<std::atomic<bool>> go_;
};

TEST(HeldWeightIsq, WithoutATargetTheWeightIsWrappedAsItIs) {
    const Tensor w = random_tensor({4, 32}, 40), b = random_tensor({4}, 41);
    const auto check_unchanged = [&](const QuantMethodHandle& l) {
        ASSERT_EQ(l->name(), "unquant-linear");
        const auto wb = l->unquantized_weight_bias();
        EXPECT_TRUE(wb->weight.shares_storage(w));
        EXPECT_TRUE(wb->bias->shares_storage(b));
        EXPECT_EQ(l->parallel_kind(), std::nullopt);
    };
    check_unchanged(apply_immediate_isq(w, b));
    LoadScope scope(IsqSettingsRequest{std::nullopt, {Pattern(".")}, {}, nullptr});
    check_unchanged(apply_immediate_isq(w, b));
    scope.finish();
}

TEST(HeldWeightIsq, QuantisedInlineOrPendingOnThePool) {
    const Tensor w = random_tensor({4, 64}, 42), b = random_tensor({4}, 43), x = random_tensor({2, 64}, 44);
    const std::vector<float> bv = b.to_vec<float>();
    const std::vector<float> ref = naive_linear(x.to_vec<float>(), w.to_vec<float>(), &bv, 2, 64, 4);
    {
        LoadScope scope(IsqSettingsRequest{IsqType::Q8_0, {}, {}, nullptr});
        const QuantMethodHandle l = apply_immediate_isq(w, b);
        EXPECT_EQ(l->name(), "gguf");
        EXPECT_LT(max_abs_diff(l->forward(x).to_vec<float>(), ref), 0.05);
        scope.finish();
    }
    auto [pool, threads] = create_isq_thread_pool(IsqType::HQQ4);
    ASSERT_EQ(threads, 1u);
    LoadScope scope(IsqSettingsRequest{IsqType::Q8_0, {Pattern("held")}, {}, pool});
    const QuantMethodHandle l = apply_immediate_isq(w, b);
    EXPECT_EQ(l->name(), "pending-isq");
    EXPECT_LT(max_abs_diff(l->forward(x).to_vec<float>(), ref), 0.05);
    EXPECT_EQ(l->debug_string(), "PendingIsqLayer(Ready)");

    // One pool thread admits two jobs in flight; the third held weight waits.
    auto go = std::make_shared<std::atomic<bool>>(false);
    const ShardedWeights held = ShardedWeights(std::make_unique<TensorMapProvider>(
                                                   std::map<std::string, Tensor, std::less<>>{}),
                                               DType::F32, Device::cpu())
                                    .push_prefix("held");
    const QuantMethodHandle first = apply_immediate_isq_to_layer(std::make_shared<HeldLayer>(go), held);
    const QuantMethodHandle second = apply_immediate_isq_to_layer(std::make_shared<HeldLayer>(go), held);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
        go->store(true);
    });
    const QuantMethodHandle third = apply_immediate_isq(w, b);  // waits for a free slot
    EXPECT_TRUE(released.load());
    releaser.join();
    EXPECT_LT(max_abs_diff(third->forward(x).to_vec<float>(), ref), 0.05);
    EXPECT_EQ(first->forward(tensor::ones({1, 2})).dims(), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(second->name(), "pending-isq");
    scope.finish();
}

}  // namespace
}  // namespace velto_nimbrel_quant
