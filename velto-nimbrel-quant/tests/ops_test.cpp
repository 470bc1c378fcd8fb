#include "velto-nimbrel-quant/utils/ops.hpp"
#include "velto-nimbrel-quant/blockwise_fp8/blockwise_fp8.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The scalar reference: one softmax over the row's logits and its head's sink.
std::vector<float> softmax_sinks_ref(const std::vector<float>& x, const std::vector<float>& sinks, std::size_t h,
                                     std::size_t q, std::size_t k) {
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < x.size() / k; ++r) {
        const double s = sinks[(r / q) % h];
        double m = s;
        for (std::size_t j = 0; j < k; ++j) m = std::max(m, double(x[r * k + j]));
        double sum = std::exp(s - m);
        for (std::size_t j = 0; j < k; ++j) sum += std::exp(double(x[r * k + j]) - m);
        for (std::size_t j = 0; j < k; ++j) out[r * k + j] = static_cast<float>(std::exp(double(x[r * k + j]) - m) / sum);
    }
    return out;
}

TEST(SoftmaxWithSinks, MatchesTheScalarReferenceWithHeadsAndMask) {
    const Tensor logits = tensor::affine(random_tensor({2, 2, 3, 5}, 1), 4.0, 0.0);
    const Tensor sinks = tensor::from_vector<float>({0.5f, -1.0f});
    const Tensor y = softmax_with_sinks(logits, sinks);
    EXPECT_LT(max_abs_diff(y.to_vec<float>(), softmax_sinks_ref(logits.to_vec<float>(), {0.5f, -1.0f}, 2, 3, 5)), 1e-6);
    // A masked column gets nothing; an all -inf row leaves everything to the sink.
    std::vector<float> mask(5, 0.0f);
    mask[1] = -kInf;
    const Tensor masked = softmax_with_sinks(logits, sinks, tensor::from_vector(mask, Shape{1, 1, 1, 5}));
    const auto mv = masked.to_vec<float>();
    for (std::size_t r = 0; r < 12; ++r) EXPECT_EQ(mv[r * 5 + 1], 0.0f);
    const Tensor dead = tensor::full(-kInf, {1, 2, 1, 3});
    for (float v : softmax_with_sinks(dead, sinks).to_vec<float>()) EXPECT_EQ(v, 0.0f);
    const Tensor bf = softmax_with_sinks(logits.to_dtype(DType::BF16), sinks.to_dtype(DType::BF16));
    EXPECT_EQ(bf.dtype(), DType::BF16);
    EXPECT_LT(max_abs_diff(bf.to_dtype(DType::F32).to_vec<float>(), y.to_vec<float>()), 1e-2);
}

TEST(SoftmaxWithSinks, RefusesBadShapesAndDtypes) {
    EXPECT_EQ(error_of([] { softmax_with_sinks(tensor::zeros({1, 2, 3, 4}), tensor::zeros({3})); }),
              "softmax_with_sinks: expected sinks shape [2], got [3]");
    EXPECT_EQ(error_of([] { softmax_with_sinks(tensor::zeros({2, 3, 4}), tensor::zeros({3})); }),
              "softmax_with_sinks: expected logits to have 4 dims [b, h, q, k], got [2, 3, 4]");
    EXPECT_EQ(error_of([] { softmax_with_sinks(tensor::zeros({1, 1, 1, 2}, DType::F64), tensor::zeros({1}, DType::F64)); }),
              "softmax_with_sinks: unsupported dtype F64");
}

TEST(FusedGlu, MatchesActivationTimesGate) {
    const Tensor a = tensor::affine(random_tensor({4, 6}, 2), 3.0, 0.0);
    const Tensor b = random_tensor({4, 6}, 3);
    struct Case {
        GluActivation act;
        Tensor ref;
    };
    const Case cases[] = {
        {GluActivation::Silu, tensor::silu(a) * b},
        {GluActivation::Gelu, tensor::gelu(a) * b},
        {GluActivation::Relu, tensor::relu(a) * b},
        {GluActivation::GeluErf, tensor::gelu_erf(a) * b},
    };
    for (const Case& c : cases)
        EXPECT_LT(max_abs_diff(fused_glu(a, b, c.act).to_vec<float>(), c.ref.to_vec<float>()), 1e-5)
            << static_cast<int>(c.act);
    const Tensor nan = tensor::full(std::nan(""), {1});
    EXPECT_EQ(fused_glu(nan, tensor::ones({1}), GluActivation::Relu).to_vec<float>(), std::vector<float>{0.0f});
    EXPECT_EQ(error_of([] { fused_glu(tensor::zeros({2, 3}), tensor::zeros({3, 2}), GluActivation::Silu); }),
              "fused_glu: a and b must have same shape, got [2, 3] vs [3, 2]");
    EXPECT_EQ(error_of([] { fused_glu(tensor::zeros({2}, DType::I64), tensor::zeros({2}, DType::I64), GluActivation::Silu); }),
              "fused_glu: unsupported dtype I64");
}

TEST(IntegerOps, BitwiseShiftAndNonzero) {
    const Tensor a = tensor::from_vector<std::uint8_t>({0b1100, 0b1010, 0xFF});
    const Tensor b = tensor::from_vector<std::uint8_t>({0b1010, 0b0110, 0x0F});
    EXPECT_EQ(bitwise_and(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0b1000, 0b0010, 0x0F}));
    EXPECT_EQ(bitwise_or(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0b1110, 0b1110, 0xFF}));
    EXPECT_EQ(bitwise_xor(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0b0110, 0b1100, 0xF0}));
    EXPECT_EQ(error_of([&] { bitwise_and(a, a.to_dtype(DType::I32)); }),
              "dtype mismatch in bitwise-op, lhs: U8, rhs: I32");
    EXPECT_EQ(error_of([] { bitwise_or(tensor::zeros({2}), tensor::zeros({2})); }), "unsupported dtype F32 for op bitwise");
    const Tensor m = tensor::from_vector<std::uint8_t>({1, 2, 3, 4}, Shape{2, 2});
    EXPECT_EQ(error_of([&] { bitwise_and(m, m.t()); }), "shape mismatch in bitwise-op, lhs: [2, 2], rhs: [2, 2]");

    const Tensor one8 = tensor::from_vector<std::uint8_t>({1});
    EXPECT_EQ(leftshift(one8, 8).to_vec<std::uint8_t>(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(leftshift(one8, 300).to_vec<std::uint8_t>(), std::vector<std::uint8_t>{128});
    EXPECT_EQ(leftshift(tensor::from_vector<std::uint32_t>({1}), 33).to_vec<std::uint32_t>(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(error_of([] { leftshift(tensor::zeros({2}, DType::BF16), 1); }), "unsupported dtype BF16 for op leftshift");
    EXPECT_EQ(error_of([&] { leftshift(m.t(), 1); }), "leftshift only supports contiguous tensors");

    const Tensor nz = velto_nimbrel_quant::nonzero(tensor::from_vector<float>({0, 1, 2, 0}, Shape{2, 2}));
    EXPECT_EQ(nz.shape(), (Shape{2, 2}));
    EXPECT_EQ(nz.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(velto_nimbrel_quant::nonzero(tensor::zeros({3})).shape(), (Shape{0, 1}));
    EXPECT_EQ(velto_nimbrel_quant::nonzero(tensor::from_vector<float>({-0.0f, std::nanf("")})).to_vec<std::uint32_t>(),
              std::vector<std::uint32_t>{1});
    EXPECT_EQ(error_of([] { dtype_to_fp8(tensor::zeros({2}, DType::U8)); }), "Input tensor must be F32, F16, or BF16, got U8");
}

TEST(Fp8, DecodeTableAgreesWithTheTensorLibrary) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const Tensor bytes = Tensor(tensor::Storage::allocate(DType::F8E4M3, 256), tensor::Layout(Shape{256}));
    std::memcpy(bytes.storage().mutable_data(), all.data(), 256);
    const auto lib = bytes.to_dtype(DType::F32).to_vec<float>();
    for (int i = 0; i < 256; ++i) {
        const float ours = f8e4m3_to_f32(static_cast<std::uint8_t>(i));
        if (std::isnan(lib[i])) EXPECT_TRUE(std::isnan(ours)) << i;
        else EXPECT_EQ(ours, lib[i]) << i;
    }
    EXPECT_TRUE(std::isnan(f8e4m3_to_f32(0x7F)));
    EXPECT_TRUE(std::isnan(f8e4m3_to_f32(0xFF)));
    EXPECT_EQ(f8e4m3_to_f32(0x01), std::ldexp(1.0f, -9));
    EXPECT_TRUE(std::signbit(f8e4m3_to_f32(0x80)));
    EXPECT_EQ(f8e4m3_to_f32(0x7E), 448.0f);
    const Tensor x = tensor::from_vector<float>({1.0f, -2.5f, 448.0f});
    EXPECT_EQ(fp8_to_dtype(dtype_to_fp8(x), DType::F32).to_vec<float>(), (std::vector<float>{1.0f, -2.5f, 448.0f}));
    EXPECT_EQ(error_of([&] { fp8_to_dtype(x, DType::F32); }), "Expected F8E4M3 input!");
}

TEST(BlockwiseFp8, KernelScalesEachBlockAndCutsAtTheEdges) {
    // rows 5, cols 3, blocks 2x2: a 3x2 grid whose last row and column blocks are partial.
    const Tensor w32 = tensor::affine(random_tensor({5, 3}, 4), 8.0, 0.0);
    const Tensor w = w32.to_dtype(DType::F8E4M3);
    const Tensor s = tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, Shape{3, 2});
    const auto wv = w.to_dtype(DType::F32).to_vec<float>();
    for (DType out : {DType::F32, DType::BF16, DType::F16}) {
        const Tensor d = fp8_blockwise_dequantize(w, s, {2, 2}, out);
        EXPECT_EQ(d.dtype(), out);
        EXPECT_EQ(d.shape(), (Shape{5, 3}));
        const auto dv = d.to_dtype(DType::F32).to_vec<float>();
        for (std::size_t r = 0; r < 5; ++r)
            for (std::size_t c = 0; c < 3; ++c) {
                const float want = wv[r * 3 + c] * float(1 + (r / 2) * 2 + c / 2);
                EXPECT_EQ(dv[r * 3 + c], tensor::from_vector<float>({want}).to_dtype(out).to_dtype(DType::F32).to_vec<float>()[0]);
            }
    }
    // Products at or beyond the half-precision limit become infinite.
    const Tensor big = tensor::full(448.0, {1, 1}).to_dtype(DType::F8E4M3);
    EXPECT_TRUE(std::isinf(fp8_blockwise_dequantize(big, tensor::full(200.0, {1, 1}), {1, 1}, DType::F16)
                               .to_dtype(DType::F32).to_vec<float>()[0]));
    EXPECT_EQ(error_of([&] { fp8_blockwise_dequantize(w32, s, {2, 2}, DType::F32); }), "Expected F8E4M3 weight!");
    EXPECT_EQ(error_of([&] { fp8_blockwise_dequantize(w, s, {2, 2}, DType::F64); }),
              "unexpected out type of fp8 blockwise dequant F64");
    EXPECT_EQ(error_of([&] { fp8_blockwise_dequantize(w, s, {2}, DType::F32); }), "Expected scale to be rank 2");
}

TEST(BlockwiseFp8, LayerRefusesDeltasAndGathersExperts) {
    const Tensor stack = random_tensor({3, 4, 8}, 5).to_dtype(DType::F8E4M3);
    const Tensor scales = tensor::ones({3, 1, 1});
    const Tensor bias = random_tensor({4}, 6);
    BlockwiseFP8Linear layer(stack, scales, bias, DType::F32, {4, 8});
    EXPECT_EQ(layer.dtype_and_device().first, DType::F8E4M3);
    EXPECT_EQ(error_of([&] { layer.add_delta_w(tensor::zeros({4, 8})); }), "BlockwiseFP8Linear does not support add_delta_w");
    const Tensor ids = tensor::from_vector<std::uint32_t>({2, 0, 1, 1}, Shape{2, 2});
    const auto w = stack.to_dtype(DType::F32).to_vec<float>();
    const auto bv = bias.to_vec<float>();
    for (const Shape& xs : {Shape{2, 8}, Shape{2, 1, 8}, Shape{2, 2, 8}}) {
        const Tensor x = random_tensor(xs, 7);
        const Tensor y = layer.gather_forward(x, ids);
        ASSERT_EQ(y.shape(), (Shape{2, 2, 4}));
        const auto xv = x.to_vec<float>();
        const auto yv = y.contiguous().to_vec<float>();
        const bool per_expert = xs.rank() == 3 && xs[1] == 2;
        for (std::size_t t = 0; t < 2; ++t)
            for (std::size_t j = 0; j < 2; ++j) {
                const std::size_t row = per_expert ? t * 2 + j : t;
                const std::size_t e = ids.to_vec<std::uint32_t>()[t * 2 + j];
                const std::vector<float> xr(xv.begin() + row * 8, xv.begin() + row * 8 + 8);
                const std::vector<float> we(w.begin() + e * 32, w.begin() + e * 32 + 32);
                const auto ref = naive_linear(xr, we, &bv, 1, 8, 4);
                const std::vector<float> got(yv.begin() + (t * 2 + j) * 4, yv.begin() + (t * 2 + j) * 4 + 4);
                EXPECT_LT(max_abs_diff(got, ref), 1e-4) << xs.to_string();
            }
    }
    EXPECT_THROW(layer.gather_forward(random_tensor({2, 8}, 8), tensor::from_vector<std::uint32_t>({0, 1})), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_quant
