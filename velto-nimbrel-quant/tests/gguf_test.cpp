#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::DType;
using tensor::GgmlDType;
using tensor::QTensor;
using tensor::Shape;
using tensor::Tensor;

QuantMethodHandle gguf_layer(const Shape& shape, GgmlDType t, std::optional<Tensor> bias = std::nullopt) {
    return GgufMatMul::create(QTensor::quantize(random_tensor(shape, 21), t), std::move(bias));
}

TEST(GgufMatMul, ForwardMatchesTheDequantisedWeightInTheInputDtype) {
    const QuantMethodHandle layer = gguf_layer({16, 256}, GgmlDType::Q4K);
    const Tensor x = random_tensor({3, 256}, 22, DType::BF16);
    const Tensor y = layer->forward(x);
    EXPECT_EQ(y.dtype(), DType::BF16);
    EXPECT_EQ(y.shape(), (Shape{3, 16}));
    const auto w = layer->dequantize_weight().to_vec<float>();
    const auto ref = naive_linear(x.to_dtype(DType::F32).to_vec<float>(), w, nullptr, 3, 256, 16);
    // The activations are quantised to Q8K blocks inside the product, and the result rounded to BF16.
    EXPECT_LT(max_abs_diff(y.to_dtype(DType::F32).to_vec<float>(), ref), 0.15);

    const Tensor b = random_tensor({16}, 23);
    const QuantMethodHandle with_bias = GgufMatMul::create(*static_cast<const GgufMatMul&>(*layer).qweight(), b);
    const Tensor yb = with_bias->forward_with_act_cast(x);
    EXPECT_EQ(yb.dtype(), DType::BF16);
    const auto bv = b.to_vec<float>();
    const auto refb = naive_linear(x.to_dtype(DType::F32).to_vec<float>(), w, &bv, 3, 256, 16);
    EXPECT_LT(max_abs_diff(yb.to_dtype(DType::F32).to_vec<float>(), refb), 0.15);

    EXPECT_EQ(layer->dtype_and_device().first, DType::F32);
    EXPECT_EQ(layer->quantized_act_dtype(), DType::F32);
}

TEST(GgufMatMul, FloatBlocksBecomeAPlainWeightThatCannotBeWritten) {
    const QuantMethodHandle layer = gguf_layer({4, 10}, GgmlDType::F32);
    EXPECT_EQ(layer->dtype_and_device().first, DType::F32);
    EXPECT_EQ(static_cast<const GgufMatMul&>(*layer).qweight(), nullptr);
    EXPECT_EQ(error_of([&] { layer->serialize(); }), "Cannot serialize non-quantized");
    // Dequantising to F32 keeps single precision: no detour through F16.
    const QuantMethodHandle big = GgufMatMul::create(QTensor::quantize(tensor::full(100000.0, {1, 4}), GgmlDType::F32));
    EXPECT_EQ(big->dequantize_weight().to_vec<float>(), std::vector<float>(4, 100000.0f));
}

TEST(GgufMatMul, DeltaRequantisesIntoTheSameBlockType) {
    const QuantMethodHandle layer = gguf_layer({8, 64}, GgmlDType::Q8_0);
    const Tensor delta = tensor::affine(random_tensor({8, 64}, 24), 0.1, 0.0);
    const QuantMethodHandle merged = layer->add_delta_w(delta);
    ASSERT_NE(static_cast<const GgufMatMul&>(*merged).qweight(), nullptr);
    EXPECT_EQ(static_cast<const GgufMatMul&>(*merged).qweight()->dtype(), GgmlDType::Q8_0);
    const auto want = (layer->dequantize_weight() + delta).to_vec<float>();
    EXPECT_LT(max_abs_diff(merged->dequantize_weight().to_vec<float>(), want), 0.02);
}

GgmlDType block_type(const QuantMethodHandle& l) {
    const QTensor* q = static_cast<const GgufMatMul&>(*l).qweight();
    return q ? q->dtype() : GgmlDType::F32;
}

TEST(InSituQuantisation, GgmlTargetsFallBackOrSkipByColumnCount) {
    struct Case {
        IsqType target;
        Shape shape;
        GgmlDType got;
        std::size_t counted;
    };
    const Case cases[] = {
        {IsqType::Q4K, {16, 512}, GgmlDType::Q4K, 1},   {IsqType::Q4K, {16, 2080}, GgmlDType::Q4_1, 1},
        {IsqType::Q6K, {64, 96}, GgmlDType::Q5_1, 1},   {IsqType::Q2K, {64, 96}, GgmlDType::Q4_0, 1},
        {IsqType::Q3K, {8, 32}, GgmlDType::Q4_0, 1},    {IsqType::Q5K, {8, 32}, GgmlDType::Q5_0, 1},
        {IsqType::Q8K, {8, 32}, GgmlDType::Q8_1, 1},    {IsqType::Q4K, {16, 2050}, GgmlDType::F32, 0},
        {IsqType::Q8_0, {16, 100}, GgmlDType::F32, 0},  {IsqType::Q8_0, {16, 64}, GgmlDType::Q8_0, 1},
    };
    for (const Case& c : cases) {
        const QuantMethodHandle layer = UnquantLinear::create(random_tensor(c.shape, 25));
        IsqCounter n{0};
        const QuantMethodHandle q = layer->apply_isq(layer, c.target, tensor::Device::cpu(), n, std::nullopt, {});
        EXPECT_EQ(q->name(), "gguf");
        EXPECT_EQ(block_type(q), c.got) << isq_type_name(c.target) << " " << c.shape.to_string();
        EXPECT_EQ(n.load(), c.counted) << isq_type_name(c.target) << " " << c.shape.to_string();
    }
}

TEST(InSituQuantisation, SkippedShapesWarnOncePerShape) {
    pv_testing::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        const QuantMethodHandle layer = UnquantLinear::create(random_tensor({3, 2051}, 26));
        IsqCounter n{0};
        layer->apply_isq(layer, IsqType::Q4K, tensor::Device::cpu(), n, std::nullopt, {});
    }
    std::size_t count = 0;
    for (const auto& e : log.entries())
        if (e.message == "Skipping quantization of tensor with shape [3, 2051] as it is not quantizable.") {
            ++count;
            EXPECT_EQ(e.level, logging::Level::Warn);
            EXPECT_EQ(e.target, "velto_nimbrel_quant::utils::log");
        }
    EXPECT_EQ(count, 1u);
}

TEST(InSituQuantisation, ImportanceAndBiasAndNoTarget) {
    const Tensor w = random_tensor({8, 64}, 27);
    const Tensor b = random_tensor({8}, 28, DType::BF16);
    const QuantMethodHandle layer = UnquantLinear::create(w, b);
    IsqCounter n{0};
    // A GGML target converts the bias to F32 and uses the importance vector.
    const QuantMethodHandle q =
        layer->apply_isq(layer, IsqType::Q4_0, tensor::Device::cpu(), n, std::vector<float>(64, 1.0f), {});
    EXPECT_EQ(static_cast<const GgufMatMul&>(*q).bias()->dtype(), DType::F32);
    EXPECT_THROW(layer->apply_isq(layer, IsqType::Q4_0, tensor::Device::cpu(), n, std::vector<float>(3, 1.0f), {}),
                 base::Error);
    // No target moves the layer and ignores the importance vector.
    const QuantMethodHandle moved = layer->apply_isq(layer, std::nullopt, tensor::Device::cpu(), n,
                                                     std::vector<float>(64, 1.0f), {});
    EXPECT_EQ(moved->name(), "unquant-linear");
    EXPECT_EQ(moved->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    // The failed call had counted its layer before the quantiser refused the vector.
    EXPECT_EQ(n.load(), 2u);
    struct Refusal {
        IsqType t;
        const char* message;
    };
    const Refusal refusals[] = {{IsqType::HQQ4, "HQQ does not support imatrix."},
                                {IsqType::F8E4M3, "F8E4M3 does not support imatrix."},
                                {IsqType::AFQ4, "AFQ does not support imatrix."},
                                {IsqType::F8Q8, "F8Q8 does not support imatrix."},
                                {IsqType::MXFP4, "MXFP4 does not support imatrix."}};
    for (const Refusal& r : refusals) {
        IsqCounter c{0};
        EXPECT_EQ(error_of([&] {
                      layer->apply_isq(layer, r.t, tensor::Device::cpu(), c, std::vector<float>(64, 1.0f), {});
                  }),
                  r.message);
        EXPECT_EQ(c.load(), 0u);
    }
}

TEST(GgufMatMul, RequantisesAndRefusesNonGgmlTargets) {
    const QuantMethodHandle q8 = gguf_layer({64, 96}, GgmlDType::Q8_0);
    IsqCounter n{0};
    EXPECT_EQ(block_type(q8->apply_isq(q8, IsqType::Q6K, tensor::Device::cpu(), n, std::nullopt, {})), GgmlDType::Q5_1);
    EXPECT_EQ(n.load(), 1u);
    const QuantMethodHandle q4 = gguf_layer({4, 256}, GgmlDType::Q4K);
    const QuantMethodHandle moved = q4->apply_isq(q4, std::nullopt, tensor::Device::cpu(), n, std::nullopt, {});
    EXPECT_EQ(block_type(moved), GgmlDType::Q4K);
    EXPECT_EQ(static_cast<const GgufMatMul&>(*moved).qweight()->shape(), (Shape{4, 256}));
    EXPECT_EQ(n.load(), 1u);
    EXPECT_EQ(error_of([&] { q4->apply_isq(q4, IsqType::HQQ4, tensor::Device::cpu(), n, std::nullopt, {}); }),
              "Expected valid GGML ISQ type.");
    EXPECT_EQ(isq_type_from_ggml(GgmlDType::Q8K), IsqType::Q8K);
    EXPECT_EQ(error_of([] { isq_type_from_ggml(GgmlDType::BF16); }), "Expected valid GGML ISQ type.");
    EXPECT_EQ(error_of([&] { q4->begin_stats_tracking(); }), "`gguf` does not support tracking stats.");
}

TEST(GgufMatMul, GatherForwardAddsTheBias) {
    const QTensor stack = QTensor::quantize(random_tensor({3, 8, 32}, 29), GgmlDType::Q8_0);
    const Tensor b = random_tensor({8}, 30);
    const QuantMethodHandle layer = GgufMatMul::create(stack, b);
    const Tensor ids = tensor::from_vector<std::uint32_t>({2, 0}, Shape{1, 2});
    const Tensor x = random_tensor({1, 1, 32}, 31);
    const Tensor y = layer->gather_forward(x, ids);
    const Tensor want = UnquantLinear(stack.dequantize(), std::nullopt).gather_forward(x, ids) + b;
    EXPECT_LT(max_abs_diff(y.contiguous().to_vec<float>(), want.contiguous().to_vec<float>()), 1e-5);
}

}  // namespace
}  // namespace velto_nimbrel_quant
