// Norms, activations, pooling, the patch convolution, the F16 clamp and
// repeat_interleave, against loops in this file and torch.

#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"
#include "velto-nimbrel-core/ops/ops.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::layers {
namespace {

using tensor::DType;
using tensor::Tensor;

TEST(Norms, RmsNormOnStridedViewsAndThePlusOneForm) {
    tensor::Generator g(1);
    const Tensor x = tensor::randn({6, 5}, 0, 1, DType::F32, &g).t();  // [5, 6], strided
    const Tensor w = tensor::randn({6}, 0, 1, DType::F32, &g);
    const auto got = rms_norm_forward({w, 1e-6}, x).to_vec<float>();
    const auto xv = x.contiguous().to_vec<float>(), wv = w.to_vec<float>();
    for (std::size_t r = 0; r < 5; ++r) {
        double ms = 0;
        for (std::size_t c = 0; c < 6; ++c) ms += xv[r * 6 + c] * xv[r * 6 + c];
        const double inv = 1 / std::sqrt(ms / 6 + static_cast<float>(1e-6));
        for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(got[r * 6 + c], xv[r * 6 + c] * inv * wv[c], 1e-5);
    }
    // A stored scale of zeros plus one is the unscaled norm.
    const auto plus = PlusOneRmsNorm::from_weight(tensor::zeros({6}, DType::BF16), 1e-6);
    EXPECT_EQ(plus.weight.to_dtype(DType::F32).to_vec<float>(), std::vector<float>(6, 0.0f));
    EXPECT_EQ(rms_norm_forward(plus.norm(), x.to_dtype(DType::BF16)).to_dtype(DType::F32).to_vec<float>(),
              rms_norm_forward(unit_rms_norm(6, 1e-6, DType::BF16, tensor::Device::cpu()), x.to_dtype(DType::BF16))
                  .to_dtype(DType::F32)
                  .to_vec<float>());
}

TEST(Activations, EveryKindAgainstItsFormula) {
    using K = Activation::Kind;
    struct Case {
        Activation act;
        double (*f)(double, double);
    };
    const auto sig = [](double x) { return 1 / (1 + std::exp(-x)); };
    (void)sig;
    const Case cases[] = {
        {{K::Gelu}, [](double x, double) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
        {{K::NewGelu}, [](double x, double) { return 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x))); }},
        {{K::GeluPytorchTanh}, [](double x, double) { return 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x))); }},
        {{K::Relu}, [](double x, double) { return std::max(x, 0.0); }},
        {{K::Relu2}, [](double x, double) { return std::max(x, 0.0) * std::max(x, 0.0); }},
        {{K::Relu6}, [](double x, double) { return std::min(std::max(x, 0.0), 6.0); }},
        {{K::Silu}, [](double x, double) { return x / (1 + std::exp(-x)); }},
        {{K::Swish}, [](double x, double) { return x / (1 + std::exp(-x)); }},
        {{K::Sigmoid}, [](double x, double) { return 1 / (1 + std::exp(-x)); }},
        {{K::HardSigmoid}, [](double x, double) { return std::min(std::max((x + 3) / 6, 0.0), 1.0); }},
        {{K::HardSwish}, [](double x, double) { return x * std::min(std::max((x + 3) / 6, 0.0), 1.0); }},
        {{K::Elu, 0.7}, [](double x, double a) { return x >= 0 ? x : a * (std::exp(x) - 1); }},
        {{K::LeakyRelu, 0.2}, [](double x, double a) { return std::max(x, 0.0) + a * std::min(x, 0.0); }},
        {{K::QuickGelu}, [](double x, double) { return x / (1 + std::exp(-1.702 * x)); }},
    };
    std::vector<float> xs;
    for (int i = -40; i <= 40; ++i) xs.push_back(i * 0.2f);
    const Tensor x = tensor::from_vector(xs);
    for (const auto& c : cases) {
        const auto y = activation_forward(c.act, x).to_vec<float>();
        for (std::size_t i = 0; i < xs.size(); ++i)
            ASSERT_NEAR(y[i], c.f(xs[i], c.act.alpha), 2e-4 * (1 + std::abs(y[i]))) << static_cast<int>(c.act.kind);
    }
    // Swiglu halves the last axis: silu(a) · b.
    const Tensor ab = tensor::from_vector<float>({1, 2, 3, 4}, {1, 4});
    const auto s = activation_forward({K::Swiglu}, ab).to_vec<float>();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(s[0], 3 / (1 + std::exp(-1.0)), 1e-5);
    // activation_mul in BF16 equals the product computed unfused.
    tensor::Generator g(2);
    const Tensor a = tensor::randn({3, 8}, 0, 1, DType::BF16, &g), b = tensor::randn({3, 8}, 0, 1, DType::BF16, &g);
    EXPECT_EQ(activation_mul(a, b, {K::Silu}).to_dtype(DType::F32).to_vec<float>(),
              (tensor::silu(a) * b).to_dtype(DType::F32).to_vec<float>());
}

TEST(Layers, PoolingClampAndRepeat) {
    const Tensor x = tensor::arange(0, 75, 1, DType::F32).reshape({1, 3, 5, 5});
    const Tensor p = pool2d({2, 2}, x);
    EXPECT_EQ(p.dims(), (std::vector<std::size_t>{1, 3, 2, 2}));
    EXPECT_FLOAT_EQ(p.to_vec<float>()[0], (0 + 1 + 5 + 6) / 4.0f);
    try {
        pool2d({2, 2}, tensor::zeros({1, 3, 1, 5}));
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "kernel-size (2, 2) is larger than the input size 1,5");
    }
    const float inf = std::numeric_limits<float>::infinity();
    const Tensor h = tensor::from_vector<float>({inf, -70000, 1}).to_dtype(DType::F16);
    EXPECT_EQ(clamp_for_f16(h).to_dtype(DType::F32).to_vec<float>(),
              (std::vector<float>{tensor::f16::from_float(63504).to_float(), -tensor::f16::from_float(63504).to_float(), 1}));
    const Tensor h2 = tensor::from_vector<float>({-inf, 65000}).to_dtype(DType::F16);
    EXPECT_EQ(clamp_for_f16(h2).to_dtype(DType::F32).to_vec<float>(),
              (std::vector<float>{-tensor::f16::from_float(64504).to_float(), tensor::f16::from_float(64504).to_float()}));
    const Tensor f = tensor::from_vector<float>({3e38f, -1});
    EXPECT_EQ(clamp_for_f16(f).to_vec<float>(), f.to_vec<float>());
    // U8 keeps its values: its limit would be negative.
    const Tensor u = tensor::from_vector<std::uint8_t>({0, 200}, {2});
    EXPECT_EQ(clamp_for_f16(u).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 200}));
    EXPECT_EQ(ops::repeat_interleave(tensor::from_vector<float>({1, 2, 3}), 2, -1).to_vec<float>(),
              (std::vector<float>{1, 1, 2, 2, 3, 3}));
    EXPECT_THROW(ops::repeat_interleave(tensor::zeros({2}, DType::U32), 2, 0), base::Error);
}

TEST(Layers, TemporalConv3dMatchesTorchConv3d) {
    tensor::Generator g(4);
    const Tensor w = tensor::randn({4, 3, 2, 2, 2}, 0, 1, DType::F32, &g);
    const Tensor x = tensor::randn({2, 3, 2, 6, 6}, 0, 1, DType::F32, &g);
    const auto conv = TemporalConv3d::from_weight(w, 0, 2, 1, 1);
    EXPECT_EQ(conv.weight().to_vec<float>(), w.to_vec<float>());
    const Tensor y = conv.forward(x);
    EXPECT_EQ(y.dims(), (std::vector<std::size_t>{2, 4, 1, 3, 3}));
    EXPECT_THROW(conv.forward(x.narrow(2, 0, 1)), base::Error);
    const auto ref = testing::run_torch({{"w", w}, {"x", x}}, "o['y'] = F.conv3d(i['x'], i['w'], stride=(1, 2, 2))\n");
    if (!ref) GTEST_SKIP() << "python3-torch is not available";
    const auto a = y.to_vec<float>(), b = ref->at("y").to_vec<float>();
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4);
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
