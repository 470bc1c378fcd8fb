#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

ShardedWeights named(const std::string& dotted) {
    std::map<std::string, Tensor, std::less<>> none;
    ShardedWeights vb(std::make_unique<TensorMapProvider>(std::move(none)), DType::F32, Device::cpu());
    if (dotted.empty()) return vb;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        vb = vb.push_prefix(dotted.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return vb;
}

TEST(ImmediateIsq, DecisionTable) {
    struct Case {
        const char* what;
        std::optional<IsqType> ty;
        std::vector<const char*> predicates;
        std::vector<ImmediateIsqOverride> overrides;
        const char* layer;
        std::optional<IsqType> want;
        std::optional<Device> device;
    };
    const Device other = Device::cuda(1);
    const Case cases[] = {
        {"predicate match", IsqType::Q4K, {"mlp"}, {}, "model.layers.0.mlp.up_proj", IsqType::Q4K, std::nullopt},
        {"predicate miss", IsqType::Q4K, {"attn"}, {}, "model.layers.0.mlp.up_proj", std::nullopt, std::nullopt},
        {"no default type", std::nullopt, {"mlp"}, {}, "model.layers.0.mlp.up_proj", std::nullopt, std::nullopt},
        {"override without types", std::nullopt, {"mlp"}, {{Pattern("up"), std::nullopt, std::nullopt}},
         "model.mlp.up_proj", std::nullopt, std::nullopt},
        {"override takes the default type", IsqType::Q4K, {}, {{Pattern("up"), std::nullopt, other}},
         "model.mlp.up_proj", IsqType::Q4K, other},
        {"first override wins", IsqType::Q4K, {},
         {{Pattern("mlp"), IsqType::Q8_0, std::nullopt}, {Pattern("up"), IsqType::Q2K, other}}, "model.mlp.up_proj",
         IsqType::Q8_0, std::nullopt},
        {"anchored pattern", IsqType::Q4K, {"^lm_head\\.weight$"}, {}, "lm_head", IsqType::Q4K, std::nullopt},
        {"empty prefix name is .weight", IsqType::Q4K, {"^\\.weight$"}, {}, "", IsqType::Q4K, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<Pattern> preds;
        for (const char* p : c.predicates) preds.emplace_back(p);
        LoadScope scope(IsqSettingsRequest{c.ty, std::move(preds), c.overrides, nullptr});
        const auto m = isq_type_for_layer(named(c.layer));
        EXPECT_EQ(m ? std::optional(m->ty) : std::nullopt, c.want) << c.what;
        if (m) {
            EXPECT_EQ(m->device, c.device) << c.what;
        }
    }
}

TEST(ImmediateIsq, SettingsBelongToTheLoadingThreadAndTheLoad) {
    {
        LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern(".")}, {}, nullptr});
        EXPECT_TRUE(current_isq_settings());
        std::thread([] {
            EXPECT_FALSE(current_isq_settings());
            EXPECT_FALSE(isq_type_for_layer(named("a.b")));
        }).join();
    }
    // The scope ended: a later load on this thread sees nothing of it.
    EXPECT_FALSE(current_isq_settings());
    const QuantMethodHandle layer = UnquantLinear::create(random_tensor({4, 32}, 1));
    EXPECT_EQ(apply_immediate_isq_to_layer(layer, named("a.b")), layer);
}

TEST(ImmediateIsq, PoolThreadCounts) {
    struct Case {
        std::optional<IsqType> ty;
        bool single_env;
        std::size_t threads;
    };
    const std::size_t all = runtime::parallel_pool().threads();
    const Case cases[] = {
        {IsqType::Q4K, false, all},   {std::nullopt, false, all}, {IsqType::HQQ4, false, 1},
        {IsqType::AFQ2, false, 1},    {IsqType::MXFP4, false, 1}, {IsqType::F8E4M3, false, all},
        {IsqType::Q4K, true, 1},
    };
    setenv("NIMBREL_ISQ_SINGLETHREAD", "\xff", 1);  // not text: as if unset
    EXPECT_EQ(create_isq_thread_pool(IsqType::Q4K).second, all);
    unsetenv("NIMBREL_ISQ_SINGLETHREAD");
    for (const Case& c : cases) {
        for (const char* value : {"0", ""}) {
            if (c.single_env) setenv("NIMBREL_ISQ_SINGLETHREAD", value, 1);
            auto [pool, n] = create_isq_thread_pool(c.ty);
            unsetenv("NIMBREL_ISQ_SINGLETHREAD");
            EXPECT_EQ(n, c.threads);
            EXPECT_EQ(pool->threads(), c.threads);
        }
    }
}

TEST(ImmediateIsq, BackpressureAdmitsPoolThreadsPlusOne) {
    IsqBackpressure bp(2);
    acquire_isq_backpressure(bp);
    acquire_isq_backpressure(bp);
    std::atomic<bool> third{false};
    std::thread t([&] {
        acquire_isq_backpressure(bp);
        third = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third.load());
    release_isq_backpressure(bp);
    t.join();
    EXPECT_TRUE(third.load());
    IsqBackpressure empty(2);
    release_isq_backpressure(empty);
    EXPECT_EQ(empty.in_flight, 0u);
}

// A layer whose quantisation waits until the test lets it go.
class GatedLayer final : public QuantMethod {
public:
    explicit GatedLayer(std::shared_ptr<std::atomic<bool>> go, bool fail = false) : go_(std::move(go)), fail_(fail) {}
    std::string debug_string() const override { return "GatedLayer"; }
    std::string_view name() const override { return "gated"; }
    Tensor dequantize_weight() const override { return Tensor(); }
    Tensor forward(const Tensor& x) const override { return x; }
    std::pair<DType, Device> dtype_and_device() const override { return {DType::F32, Device::cpu()}; }
    QuantMethodHandle add_delta_w(const Tensor&) const override { return nullptr; }
    QuantMethodHandle apply_isq(QuantMethodHandle, std::optional<IsqType>, const Device&, IsqCounter&,
                                std::optional<std::vector<float>>, QuantizeOntoGuard) const override {
        while (!go_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fail_) base::fail("quantiser failed");
        return UnquantLinear::create(tensor::eye(2));
    }

private:
    std::shared_ptr<std::atomic<bool>> go_;
    bool fail_;
};

TEST(ImmediateIsq, OneThreadPoolBlocksTheThirdLayerUntilTheFirstJobEnds) {
    auto [pool, n] = create_isq_thread_pool(IsqType::HQQ4);
    ASSERT_EQ(n, 1u);
    auto go = std::make_shared<std::atomic<bool>>(false);
    LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern(".")}, {}, pool});
    std::vector<QuantMethodHandle> pending;
    pending.push_back(apply_immediate_isq_to_layer(std::make_shared<GatedLayer>(go), named("a")));
    pending.push_back(apply_immediate_isq_to_layer(std::make_shared<GatedLayer>(go), named("b")));
    std::atomic<bool> third{false};
    std::thread t([&, settings = *current_isq_settings()] {
        // The backpressure is shared through the settings; queue as the loader would.
        acquire_isq_backpressure(*settings.backpressure);
        third = true;
        release_isq_backpressure(*settings.backpressure);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third.load());
    EXPECT_EQ(pending[0]->name(), "pending-isq");
    EXPECT_EQ(pending[0]->debug_string(), "PendingIsqLayer(Pending)");
    go->store(true);
    t.join();
    EXPECT_TRUE(third.load());
    EXPECT_EQ(pending[0]->forward(tensor::ones({1, 2})).shape(), (Shape{1, 2}));
    EXPECT_EQ(pending[0]->debug_string(), "PendingIsqLayer(Ready)");
    scope.finish();
}

TEST(PendingIsqLayer, AFailedJobIsReportedOnceThenTheLayerIsTaken) {
    auto [sender, receiver] = runtime::oneshot<IsqJobResult>();
    auto layer = std::make_shared<PendingIsqLayer>(std::move(receiver));
    EXPECT_EQ(error_of([&] { layer->begin_stats_tracking(); }), "`PendingIsqLayer` does not support tracking stats.");
    sender.send(std::make_exception_ptr(base::Error("quantiser failed")));
    EXPECT_EQ(error_of([&] { layer->forward(tensor::ones({1, 2})); }), "quantiser failed");
    EXPECT_EQ(error_of([&] { layer->forward(tensor::ones({1, 2})); }),
              "PendingIsqLayer is in an invalid transitional state");
    EXPECT_EQ(layer->quantized_act_dtype(), std::nullopt);
    EXPECT_FALSE(layer->unquantized_weight_bias());
    EXPECT_FALSE(layer->uqff_serde_supported());
    EXPECT_FALSE(layer->parallel_kind());
    EXPECT_EQ(layer->debug_string(), "PendingIsqLayer(Taken)");
    EXPECT_EQ(layer->name(), "pending-isq");

    auto [s2, r2] = runtime::oneshot<IsqJobResult>();
    auto closed = std::make_shared<PendingIsqLayer>(std::move(r2));
    { auto drop = std::move(s2); }
    EXPECT_EQ(error_of([&] { closed->resolve(); }), "ISQ channel error: receiving on a closed channel");

    auto [s3, r3] = runtime::oneshot<IsqJobResult>();
    auto ready = std::make_shared<PendingIsqLayer>(std::move(r3));
    const QuantMethodHandle inner = UnquantLinear::create(tensor::eye(2));
    s3.send(inner);
    EXPECT_EQ(ready->resolve(), inner);
    EXPECT_EQ(ready->resolve(), inner);
}

TEST(ImmediateIsq, TheLoadWaitsForEveryJobAndFailsWithTheFirstError) {
    auto [pool, n] = create_isq_thread_pool(IsqType::Q4K);
    auto go = std::make_shared<std::atomic<bool>>(true);
    LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern(".")}, {}, pool});
    apply_immediate_isq_to_layer(std::make_shared<GatedLayer>(go), named("a"));
    apply_immediate_isq_to_layer(std::make_shared<GatedLayer>(go, true), named("b"));
    apply_immediate_isq_to_layer(std::make_shared<GatedLayer>(go), named("c"));
    EXPECT_EQ(error_of([&] { scope.finish(); }), "quantiser failed");
    EXPECT_FALSE(current_isq_settings());
}

TEST(ImmediateIsq, ATinyModelLoadedWithQ4KMatchesTheFloatModel) {
    pv_testing::TempDir dir;
    constexpr std::size_t kHidden = 256, kInter = 512, kLayers = 3;
    std::map<std::string, Tensor> tensors;
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".mlp.";
        tensors[p + "up_proj.weight"] = random_tensor({kInter, kHidden}, 100 + l);
        tensors[p + "down_proj.weight"] = random_tensor({kHidden, kInter}, 200 + l);
        tensors[p + "down_proj.bias"] = random_tensor({kHidden}, 300 + l);
    }
    tensors["lm_head.weight"] = random_tensor({16, kHidden}, 400);
    write_safetensors(dir / "model.safetensors", tensors);
    const ShardedWeights vb = safetensors_mmap_load_b({dir / "model.safetensors"}, DType::F32, Device::cpu());

    auto build = [&] {
        std::vector<QuantMethodHandle> layers;
        for (std::size_t l = 0; l < kLayers; ++l) {
            const ShardedWeights mlp = vb.push_prefix("model").push_prefix("layers").push_prefix_index(l).push_prefix("mlp");
            layers.push_back(quantized_linear_no_bias(kHidden, kInter, std::nullopt, mlp.push_prefix("up_proj")));
            layers.push_back(quantized_linear(kInter, kHidden, std::nullopt, mlp.push_prefix("down_proj")));
        }
        layers.push_back(quantized_linear_no_bias(kHidden, 16, std::nullopt, vb.push_prefix("lm_head")));
        return layers;
    };
    const std::vector<QuantMethodHandle> plain = build();
    auto [pool, threads] = create_isq_thread_pool(IsqType::Q4K);
    std::vector<QuantMethodHandle> quantised;
    {
        LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern("mlp")}, {}, pool});
        quantised = build();
        scope.finish();
    }
    for (std::size_t i = 0; i + 1 < quantised.size(); ++i) {
        EXPECT_EQ(quantised[i]->name(), "pending-isq");
        EXPECT_EQ(quantised[i]->debug_string(), "PendingIsqLayer(Ready)");
        EXPECT_EQ(static_cast<const PendingIsqLayer&>(*quantised[i]).resolve()->name(), "gguf");
    }
    EXPECT_EQ(quantised.back()->name(), "unquant-linear");
    // Each layer against its float twin on the same input.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const std::size_t in = plain[i]->dequantize_weight().dim(1);
        const Tensor x = random_tensor({4, in}, 500 + i);
        const auto want = plain[i]->forward_with_act_cast(x).to_vec<float>();
        const auto got = quantised[i]->forward_with_act_cast(x).to_vec<float>();
        double err = 0, norm = 0;
        for (std::size_t j = 0; j < want.size(); ++j) {
            err += (got[j] - want[j]) * double(got[j] - want[j]);
            norm += want[j] * double(want[j]);
        }
        // Q4K keeps about 4.5 bits a weight: for uniform weights the output
        // moves by some 7% of its RMS.
        EXPECT_LT(std::sqrt(err / norm), 0.1) << i;
        if (i + 1 < plain.size()) {
            EXPECT_GT(err, 0.0) << i;  // lm_head stays float
        }
        // And it is the product with its own dequantised weight (the
        // activations are quantised to 8 bits on the way).
        const auto own = naive_linear(x.to_vec<float>(), quantised[i]->dequantize_weight().to_vec<float>(), nullptr, 4,
                                      in, want.size() / 4);
        std::vector<float> got_no_bias = got;
        if (auto wb = plain[i]->unquantized_weight_bias(); wb && wb->bias) {
            const auto bv = wb->bias->to_vec<float>();
            for (std::size_t j = 0; j < got.size(); ++j) got_no_bias[j] -= bv[j % bv.size()];
        }
        EXPECT_LT(max_abs_diff(got_no_bias, own), 0.02 * std::sqrt(norm / want.size()) * 3) << i;
    }
}

}  // namespace
}  // namespace velto_nimbrel_quant

namespace velto_nimbrel_quant {
namespace {

TEST(ImmediateIsq, WrappedWeightsTestNoNameAndQuantiseInlineWithoutAPool) {
    const Tensor w = quant_test::random_tensor({4, 32}, 600);
    EXPECT_EQ(apply_immediate_isq(w, std::nullopt)->name(), "unquant-linear");
    LoadScope scope(IsqSettingsRequest{IsqType::Q8_0, {}, {}, nullptr});
    EXPECT_EQ(apply_immediate_isq(w, std::nullopt)->name(), "gguf");
    scope.finish();
}

}  // namespace
}  // namespace velto_nimbrel_quant
