#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/blockwise_fp8/blockwise_fp8.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/gptq/gptq.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/lora/static_lora.hpp"
#include "velto-nimbrel-quant/pertensor_fp8/pertensor_fp8.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using K = QuantizationConfig::Kind;

QuantizationConfig config(K kind) {
    QuantizationConfig c;
    c.kind = kind;
    return c;
}

class Checkpoint {
public:
    explicit Checkpoint(const std::map<std::string, Tensor>& tensors, DType dtype = DType::F32) {
        write_safetensors(dir_ / "model.safetensors", tensors);
        vb_.emplace(safetensors_mmap_load_b({dir_ / "model.safetensors"}, dtype, Device::cpu()));
    }
    ShardedWeights at(std::string_view prefix) const { return prefix.empty() ? *vb_ : vb_->push_prefix(prefix); }

private:
    pv_testing::TempDir dir_;
    std::optional<ShardedWeights> vb_;
};

TEST(QuantizedLinear, UnquantisedCheckpointsAndPlaceholders) {
    const Tensor w = random_tensor({8, 4}, 1);
    const Checkpoint ck({{"a.weight", w}, {"b.weight", w}, {"b.bias", random_tensor({8}, 2)}, {"weight", w}});
    const QuantMethodHandle a = quantized_linear_no_bias(4, 8, std::nullopt, ck.at("a"));
    EXPECT_EQ(a->name(), "unquant-linear");
    EXPECT_EQ(a->dequantize_weight().shape(), (Shape{8, 4}));
    EXPECT_FALSE(a->unquantized_weight_bias()->bias);
    EXPECT_EQ(quantized_linear(4, 8, std::nullopt, ck.at("a"))->name(), "dummy");
    EXPECT_TRUE(quantized_linear_b(4, 8, true, std::nullopt, ck.at("b"))->unquantized_weight_bias()->bias);
    EXPECT_EQ(quantized_linear_no_bias(4, 8, std::nullopt, ck.at(""))->name(), "unquant-linear");
    EXPECT_EQ(quantized_linear_no_bias(4, 8, std::nullopt, ck.at("missing"))->name(), "dummy");
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(8, 4, std::nullopt, ck.at("a")); }),
              "shape mismatch for a.weight, expected: [4, 8], got: [8, 4]");
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(4, 8, config(K::Mxfp4), ck.at("a")); }),
              "MXFP4Layer requires CUDA or Metal device.");
}

TEST(QuantizedLinear, ImmediateTargetsAreQuantisedAsTheyAreBuilt) {
    const Checkpoint ck({{"mlp.weight", random_tensor({8, 64}, 3)}, {"attn.weight", random_tensor({8, 64}, 4)}});
    LoadScope scope(IsqSettingsRequest{IsqType::Q8_0, {Pattern("mlp")}, {}, nullptr});
    EXPECT_EQ(quantized_linear_no_bias(64, 8, std::nullopt, ck.at("mlp"))->name(), "gguf");
    EXPECT_EQ(quantized_linear_no_bias(64, 8, std::nullopt, ck.at("attn"))->name(), "unquant-linear");
    scope.finish();
}

TEST(Gptq, PackedLayersAreCheckedThenRefused) {
    // bits 4, group 128, in 512, out 64: qweight (64, 64) GPTQ or (512, 8) AWQ.
    const Tensor i32 = tensor::zeros({1}, DType::I32);
    auto z = [](Shape s, DType d) { return tensor::zeros(s, d); };
    const Checkpoint gptq({{"q.qweight", z({64, 64}, DType::I32)}, {"q.qzeros", z({4, 8}, DType::I32)},
                           {"q.g_idx", z({512}, DType::I32)}, {"q.scales", z({4, 64}, DType::F16)},
                           {"awq.qweight", z({512, 8}, DType::I32)}, {"awq.qzeros", z({4, 8}, DType::I32)},
                           {"awq.scales", z({4, 64}, DType::F16)}, {"bad.qweight", z({512, 64}, DType::I32)},
                           {"bad.qzeros", z({4, 8}, DType::I32)}, {"bad.g_idx", z({512}, DType::I32)},
                           {"bad.scales", z({4, 64}, DType::F16)}, {"head.weight", z({64, 512}, DType::F32)}});
    QuantizationConfig c = config(K::GptqAwq);
    c.bits = 4;
    c.group_size = 128;
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(512, 64, c, gptq.at("q")); }), "GPTQ is only supported on CUDA.");
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(512, 64, c, gptq.at("bad")); }),
              "shape mismatch for bad.qweight, expected: [64, 64], got: [512, 64]");
    EXPECT_EQ(quantized_linear_no_bias(512, 64, c, gptq.at("awq"))->name(), "dummy");  // no g_idx
    EXPECT_EQ(quantized_linear(512, 64, c, gptq.at("head"))->name(), "unquant-linear");
    c.is_awq = true;
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(512, 64, c, gptq.at("awq")); }), "GPTQ is only supported on CUDA.");
    EXPECT_EQ(error_of([&] { GptqLayer::load(512, 64, config(K::Fp8), gptq.at("q")); }), "Unexpected quantization config.");
    (void)i32;
}

TEST(Fp8Checkpoints, PerTensorAndBlockwiseLoaders) {
    const Tensor w = random_tensor({4, 8}, 5).to_dtype(DType::F8E4M3);
    const Checkpoint ck({{"p.weight", w}, {"p.weight_scale_inv", tensor::scalar(2.0)},
                         {"p.bias", random_tensor({4}, 6, DType::F16)}, {"v.weight", w},
                         {"v.weight_scale_inv", tensor::ones({1})}, {"plain.weight", random_tensor({4, 8}, 7)},
                         {"b.weight", w}, {"b.weight_scale_inv", tensor::ones({1, 1})}},
                        DType::BF16);
    const QuantMethodHandle p = quantized_linear(8, 4, config(K::Fp8), ck.at("p"));
    EXPECT_EQ(p->name(), "pertensor-fp8-linear");
    const auto& pt = static_cast<const PerTensorFP8Linear&>(*p);
    EXPECT_EQ(pt.dequant_dtype(), DType::BF16);  // the bias was read in the handle's dtype
    EXPECT_EQ(pt.bias()->dtype(), DType::BF16);
    EXPECT_FALSE(pt.activation_scale());
    EXPECT_EQ(pt.weight().to_dtype(DType::F32).to_vec<float>(),
              (w.to_dtype(DType::F32) * 2.0).to_dtype(DType::BF16).to_dtype(DType::F32).to_vec<float>());
    EXPECT_FALSE(static_cast<const PerTensorFP8Linear&>(*quantized_linear_no_bias(8, 4, config(K::Fp8), ck.at("p"))).bias());
    EXPECT_EQ(error_of([&] { quantized_linear_no_bias(8, 4, config(K::Fp8), ck.at("v")); }),
              "shape mismatch for v.weight_scale_inv, expected: [], got: [1]");
    EXPECT_EQ(quantized_linear_no_bias(8, 4, config(K::Fp8), ck.at("plain"))->name(), "unquant-linear");
    EXPECT_EQ(quantized_linear_no_bias(8, 4, config(K::Fp8), ck.at("none"))->name(), "dummy");
    QuantizationConfig blockwise = config(K::Fp8);
    blockwise.weight_block_size = std::vector<std::uint64_t>{128, 128};
    EXPECT_EQ(quantized_linear_no_bias(8, 4, blockwise, ck.at("b"))->name(), "blockwise-fp8-linear");
    EXPECT_EQ(quantized_linear_no_bias(8, 4, blockwise, ck.at("plain"))->name(), "unquant-linear");
    EXPECT_EQ(error_of([&] { BlockwiseFP8Linear::load(8, 4, config(K::Fp8), false, ShardSpec{}, ck.at("b")); }),
              "Blockwise FP8 requires weight_block_size to be set. Use per-tensor FP8 for models without block sizes.");
}

TEST(StaticLora, TargetsNameModulesAsTheAdapterFormatMeansThem) {
    struct Case {
        std::set<std::string> targets;
        const char* layer;
        bool match;
    };
    const Case cases[] = {
        {{"q_proj", "v_proj"}, "model.layers.3.self_attn.q_proj", true},
        {{"q_proj", "v_proj"}, "model.layers.3.self_attn.v_proj", true},
        {{"q_proj", "v_proj"}, "model.layers.3.self_attn.k_proj", false},
        {{"proj"}, "model.layers.3.self_attn.q_proj", false},
        {{"q_proj"}, "model.layers.3.self_attn.q_proj_ext", false},
        {{"self_attn.q_proj"}, "model.layers.3.self_attn.q_proj", true},
        {{"q_proj"}, "q_proj", true},
        {{".*"}, "model.layers.3.self_attn.q_proj", false},
        {{}, "model.layers.3.self_attn.q_proj", false},
    };
    for (const Case& c : cases) EXPECT_EQ(lora_targets_layer(c.targets, c.layer), c.match) << c.layer;
}

TEST(StaticLora, AdaptersMergeIntoTheWeightsOfOneLoad) {
    const Tensor w = random_tensor({6, 4}, 8);
    const Checkpoint model({{"model.layers.0.q_proj.weight", w}, {"model.layers.0.k_proj.weight", w}});
    const Tensor a = random_tensor({2, 4}, 9), b = random_tensor({6, 2}, 10);
    const Checkpoint nested({{"base_model.model.model.layers.0.q_proj.lora_A.weight", a},
                             {"base_model.model.model.layers.0.q_proj.lora_B.weight", b}});
    const Checkpoint flat({{"model.layers.0.q_proj.lora_A.weight", a}, {"model.layers.0.q_proj.lora_B.weight", b}});
    auto adapter = [](const Checkpoint& ck) {
        velto_nimbrel_core::lora::LoraConfig cfg;
        cfg.r = 2;
        cfg.lora_alpha = 4;  // scale 2
        cfg.target_modules = {"q_proj"};
        return StaticLoraAdapter{ck.at(""), cfg};
    };
    // W + 2 (B A), in double precision.
    const auto wv = w.to_vec<float>(), av = a.to_vec<float>(), bv = b.to_vec<float>();
    std::vector<float> once(24), twice(24);
    for (std::size_t o = 0; o < 6; ++o)
        for (std::size_t i = 0; i < 4; ++i) {
            double d = 0;
            for (std::size_t r = 0; r < 2; ++r) d += double(bv[o * 2 + r]) * av[r * 4 + i];
            once[o * 4 + i] = static_cast<float>(wv[o * 4 + i] + 2 * d);
            twice[o * 4 + i] = static_cast<float>(wv[o * 4 + i] + 4 * d);
        }
    const ShardedWeights layer0 = model.at("model").push_prefix("layers").push_prefix_index(0);
    {
        LoadScope scope;
        push_static_lora(adapter(nested));
        push_static_lora(adapter(flat));
        const QuantMethodHandle q = quantized_linear_no_bias(4, 6, std::nullopt, layer0.push_prefix("q_proj"));
        EXPECT_LT(max_abs_diff(q->dequantize_weight().to_vec<float>(), twice), 1e-5);
        const QuantMethodHandle k = quantized_linear_no_bias(4, 6, std::nullopt, layer0.push_prefix("k_proj"));
        EXPECT_EQ(k->dequantize_weight().to_vec<float>(), wv);
        scope.finish();
    }
    // The next load on this thread starts with no adapters.
    EXPECT_TRUE(current_static_loras().empty());
    const Tensor merged = merge_static_loras({"model", "layers", "0", "q_proj"}, w, 4, 6, ShardSpec{});
    EXPECT_TRUE(merged.shares_storage(w));
    {
        LoadScope scope;
        push_static_lora(adapter(flat));
        const QuantMethodHandle q = quantized_linear_no_bias(4, 6, std::nullopt, layer0.push_prefix("q_proj"));
        EXPECT_LT(max_abs_diff(q->dequantize_weight().to_vec<float>(), once), 1e-5);
    }
    EXPECT_TRUE(current_static_loras().empty());
}

TEST(StaticLora, NamedAdaptersInsideTheCheckpoint) {
    const Tensor w = random_tensor({6, 4}, 11);
    const Tensor a = random_tensor({2, 4}, 12), b = random_tensor({6, 2}, 13);
    const Checkpoint ck({{"layers.0.qkv_proj.base_layer.weight", w},
                         {"layers.0.qkv_proj.lora_A.vision.weight", a},
                         {"layers.0.qkv_proj.lora_B.vision.weight", b},
                         {"layers.0.o_proj.base_layer.weight", w}});
    const ShardedWeights qkv = ck.at("layers").push_prefix_index(0).push_prefix("qkv_proj");
    const std::map<std::string, StaticLoraConfig> vision{{"vision", {"qkv_proj", 2.0, 2}}};
    const QuantMethodHandle merged = linear_no_bias_static_lora(4, 6, vision, qkv);
    EXPECT_LT(max_abs_diff(merged->dequantize_weight().to_vec<float>(),
                           add_lora_delta(w, a, b, 2, 2.0).to_vec<float>()),
              1e-6);
    EXPECT_NE(merged->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    EXPECT_EQ(linear_no_bias_static_lora(4, 6, {}, qkv)->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    EXPECT_EQ(linear_no_bias_static_lora(4, 6, vision, ck.at("nothing"))->name(), "dummy");
    const ShardedWeights o = ck.at("layers").push_prefix_index(0).push_prefix("o_proj");
    EXPECT_EQ(error_of([&] { linear_no_bias_static_lora(4, 6, {{"vision", {"o_proj", 2.0, 2}}}, o); }),
              "cannot find tensor layers.0.o_proj.lora_A.vision.weight");
    EXPECT_EQ(add_lora_delta(w, a, b, 0, 5.0).to_vec<float>(), add_lora_delta(w, a, b, 1, 1.0).to_vec<float>());
}

TEST(QuantMethod, KindsRefuseWhatTheyLackByName) {
    auto dummy = std::make_shared<DummyLayer>();
    EXPECT_EQ(error_of([&] { dummy->forward(tensor::ones({1})); }), "DummyLayer should not ever be present in forward pass!");
    EXPECT_EQ(error_of([&] { dummy->add_delta_w(tensor::ones({1})); }), "DummyLayer should not ever be present in forward pass!");
    EXPECT_EQ(error_of([&] { dummy->dequantize_weight(); }), "DummyLayer cannot be dequantized!");
    EXPECT_EQ(error_of([&] { dummy->gather_forward(tensor::ones({1}), tensor::ones({1})); }),
              "dummy does not support `gather_forward`. Please raise an issue.");
    EXPECT_EQ(error_of([&] { dummy->begin_stats_tracking(); }), "`dummy` does not support tracking stats.");
    EXPECT_EQ(error_of([&] { dummy->serialize(); }), "`QuantizedSerde::serialize` is not supported.");
    EXPECT_EQ(error_of([&] { dummy->serialize_with_bias(std::nullopt); }),
              "`QuantizedSerde::serialize_with_bias` is not supported.");
    IsqCounter n{0};
    const QuantMethodHandle same = dummy->apply_isq(dummy, IsqType::Q4K, Device::cpu(), n, std::nullopt, {});
    EXPECT_EQ(same, dummy);
    EXPECT_EQ(dummy->dtype_and_device().first, DType::F32);
    BlockwiseFP8Linear fp8(tensor::zeros({2, 2}, DType::F8E4M3), tensor::ones({1, 1}), std::nullopt, DType::F32,
                                 {2, 2});
    EXPECT_EQ(error_of([&] { fp8.begin_stats_tracking(); }), "`blockwise-fp8-linear` does not support tracking stats.");
    EXPECT_EQ(error_of([&] { fp8.serialize(); }), "`QuantizedSerde::serialize` is not supported.");
    const UnquantLinear u(tensor::ones({2, 2}), std::nullopt);
    EXPECT_EQ(u.forward_with_act_cast(tensor::ones({1, 2}, DType::F32)).dtype(), DType::F32);
}

TEST(LogOnce, EachTextOncePerLevel) {
    pv_testing::LogCapture log;
    log_info_once("quant once test A");
    log_info_once_formatted("quant once test A");
    log_warn_once("quant once test A");
    log_info_once("quant once test A ");
    std::size_t info = 0, warn = 0, spaced = 0;
    for (const auto& e : log.entries()) {
        if (e.message == "quant once test A") (e.level == logging::Level::Info ? info : warn)++;
        if (e.message == "quant once test A ") ++spaced;
    }
    EXPECT_EQ(info, 1u);
    EXPECT_EQ(warn, 1u);
    EXPECT_EQ(spaced, 1u);
}

}  // namespace
}  // namespace velto_nimbrel_quant
