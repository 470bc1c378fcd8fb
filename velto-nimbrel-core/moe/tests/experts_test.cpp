// A GGUF expert block against the same experts dequantised to F32 and run
// token by token in this file.

#include "velto-nimbrel-core/moe/experts.hpp"

#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::moe {
namespace {

using tensor::DType;
using tensor::GgmlDType;
using tensor::Tensor;

TEST(GgufMoeExperts, EqualsTheDequantisedExperts) {
    const std::size_t e = 4, h = 32, im = 64, b = 1, s = 5, k = 2;
    tensor::Generator g(9);
    const auto stack = [&](std::size_t rows, std::size_t cols) {
        return tensor::QTensor::quantize(tensor::randn({e, rows, cols}, 0, 0.3, DType::F32, &g), GgmlDType::Q8_0);
    };
    const auto experts = GgufMoeExperts::create({e, k, h, im}, stack(im, h), stack(im, h), stack(h, im),
                                                {layers::Activation::Kind::Silu});
    const Tensor xs = tensor::randn({b, s, h}, 0, 1, DType::F32, &g);
    const std::vector<std::uint32_t> ids = {3, 1, 0, 3, 2, 2, 1, 0, 3, 0};
    const std::vector<float> w = {0.7f, 0.3f, 0.5f, 0.5f, 0.9f, 0.1f, 0.2f, 0.8f, 0.6f, 0.4f};
    const Tensor out = experts.forward(xs, tensor::from_vector(w, {s, k}), tensor::from_vector(ids, {s, k}));
    ASSERT_EQ(out.dims(), (std::vector<std::size_t>{b, s, h}));
    const auto gw = experts.gate.dequantize().to_vec<float>(), uw = experts.up.dequantize().to_vec<float>(),
               dw = experts.down.dequantize().to_vec<float>(), x = xs.to_vec<float>(), got = out.to_vec<float>();
    // The activations are quantised to Q8_0 on the way into each product, so
    // the block equals the F32 experts up to that rounding.
    double err = 0, norm = 0;
    for (std::size_t t = 0; t < s; ++t) {
        std::vector<double> want(h, 0.0);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t ex = ids[t * k + j];
            std::vector<double> mid(im);
            for (std::size_t r = 0; r < im; ++r) {
                double gv = 0, uv = 0;
                for (std::size_t c = 0; c < h; ++c) {
                    gv += gw[(ex * im + r) * h + c] * x[t * h + c];
                    uv += uw[(ex * im + r) * h + c] * x[t * h + c];
                }
                mid[r] = gv / (1 + std::exp(-gv)) * uv;
            }
            for (std::size_t r = 0; r < h; ++r) {
                double dv = 0;
                for (std::size_t c = 0; c < im; ++c) dv += dw[(ex * h + r) * im + c] * mid[c];
                want[r] += w[t * k + j] * dv;
            }
        }
        for (std::size_t r = 0; r < h; ++r) {
            err += (got[t * h + r] - want[r]) * (got[t * h + r] - want[r]);
            norm += want[r] * want[r];
        }
    }
    EXPECT_LT(std::sqrt(err / norm), 0.05);
}

TEST(GgufMoeExperts, RefusesBadRouting) {
    const std::size_t e = 2, h = 32, im = 64;
    tensor::Generator g(1);
    const auto q = [&](std::size_t r, std::size_t c) {
        return tensor::QTensor::quantize(tensor::randn({e, r, c}, 0, 1, DType::F32, &g), GgmlDType::Q8_0);
    };
    const auto experts = GgufMoeExperts::create({e, 1, h, im}, q(im, h), q(im, h), q(h, im), {});
    const Tensor xs = tensor::zeros({1, 1, h});
    const Tensor w = tensor::ones({1, 1});
    try {
        experts.forward(xs, w, tensor::from_vector<std::uint32_t>({2}, {1, 1}));
        FAIL();
    } catch (const base::Error& err) {
        EXPECT_STREQ(err.what(), "expert id 2 is out of range for 2 experts");
    }
    EXPECT_THROW(experts.forward(xs, w, tensor::from_vector<std::int64_t>({1}, {1, 1})), base::Error);
    EXPECT_THROW(experts.forward(tensor::zeros({1, h}), w, tensor::from_vector<std::uint32_t>({1}, {1, 1})), base::Error);
    EXPECT_THROW(GgufMoeExperts::create({e, 1, h, im}, q(im, h), q(h, im), q(h, im), {}), base::Error);
    EXPECT_EQ(experts.forward(xs, w, tensor::from_vector<std::uint32_t>({1}, {1, 1})).dims(),
              (std::vector<std::size_t>{1, 1, h}));
}

namespace vq = velto_nimbrel_quant;

vq::ShardedWeights weights(std::map<std::string, Tensor, std::less<>> tensors) {
    return vq::ShardedWeights(std::make_unique<vq::TensorMapProvider>(std::move(tensors)), DType::F32,
                              tensor::Device::cpu());
}

TEST(MoeExperts, FusedLayoutsLoadAlikeAndForwardMatchesALoop) {
    const std::size_t e = 3, h = 8, im = 6, s = 4, k = 2;
    tensor::Generator g(2);
    const Tensor gate_up = tensor::randn({e, h, 2 * im}, 0, 0.5, DType::F32, &g);
    const Tensor down = tensor::randn({e, im, h}, 0, 0.5, DType::F32, &g);
    const MoeExpertsConfig cfg{e, k, h, im};
    const layers::Activation silu{layers::Activation::Kind::Silu};
    const auto a = MoeExperts::create(cfg, weights({{"mlp.experts.gate_up_proj", gate_up}, {"mlp.experts.down_proj", down}})
                                               .push_prefix("mlp"),
                                      tensor::Device::cpu(), std::nullopt, silu);
    const auto b = MoeExperts::create_at_prefix(
        cfg, weights({{"gate_up_proj", gate_up.transpose(1, 2).contiguous()}, {"down_proj", down.transpose(1, 2).contiguous()}}),
        std::nullopt, silu);
    for (std::size_t x = 0; x < e; ++x) {
        EXPECT_EQ(a.gate[x]->dequantize_weight().to_vec<float>(), b.gate[x]->dequantize_weight().to_vec<float>());
        EXPECT_EQ(a.gate[x]->dequantize_weight().to_vec<float>(),
                  gate_up.get(x).narrow(1, 0, im).t().contiguous().to_vec<float>());
        EXPECT_EQ(a.up[x]->dequantize_weight().to_vec<float>(),
                  gate_up.get(x).narrow(1, im, im).t().contiguous().to_vec<float>());
    }
    const Tensor xs = tensor::randn({1, s, h}, 0, 1, DType::F32, &g);
    const std::vector<std::uint32_t> ids = {2, 0, 2, 0, 1, 2, 0, 1};
    const std::vector<float> w = {0.7f, 0.3f, 0.4f, 0.6f, 0.5f, 0.5f, 0.9f, 0.1f};
    const auto got = a.forward(xs, tensor::from_vector(w, {s, k}), tensor::from_vector(ids, {s, k})).to_vec<float>();
    const auto x = xs.to_vec<float>(), gu = gate_up.to_vec<float>(), dw = down.to_vec<float>();
    for (std::size_t t = 0; t < s; ++t)
        for (std::size_t r = 0; r < h; ++r) {
            double want = 0;
            for (std::size_t j = 0; j < k; ++j) {
                const std::size_t ex = ids[t * k + j];
                double dv = 0;
                for (std::size_t c = 0; c < im; ++c) {
                    double gv = 0, uv = 0;
                    for (std::size_t q = 0; q < h; ++q) {
                        gv += gu[(ex * h + q) * 2 * im + c] * x[t * h + q];
                        uv += gu[(ex * h + q) * 2 * im + im + c] * x[t * h + q];
                    }
                    dv += dw[(ex * im + c) * h + r] * (gv / (1 + std::exp(-gv)) * uv);
                }
                want += w[t * k + j] * dv;
            }
            ASSERT_NEAR(got[t * h + r], want, 1e-4);
        }
    EXPECT_THROW(a.forward(xs, tensor::from_vector(w, {s, k}),
                           tensor::from_vector<std::uint32_t>({0, 3, 0, 0, 0, 0, 0, 0}, {s, k})),
                 base::Error);
}

TEST(MoeExperts, NumberedLayoutAndIsqList) {
    const std::size_t e = 2, h = 4, im = 3;
    std::map<std::string, Tensor, std::less<>> t;
    for (std::size_t x = 0; x < e; ++x) {
        const std::string p = "experts." + std::to_string(x) + ".";
        t.emplace(p + "gate_proj.weight", tensor::ones({im, h}));
        t.emplace(p + "up_proj.weight", tensor::ones({im, h}));
        t.emplace(p + "down_proj.weight", tensor::ones({h, im}));
    }
    auto m = MoeExperts::create({e, 1, h, im}, weights(std::move(t)), tensor::Device::cpu(), std::nullopt, {});
    EXPECT_EQ(m.gate.size(), 2u);
    m.down.pop_back();
    const auto list = experts_layers_for_isq(m);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], &m.up[0]);
}

}  // namespace
}  // namespace velto_nimbrel_core::moe
