// The FLUX building blocks and the whole transformer against a torch
// implementation of the same maths on tiny random weights.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/flux_reference.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

namespace velto_nimbrel_core::diffusion_models::flux {
namespace {

using tensor::DType;
using tensor::Tensor;

void expect_near(const Tensor& a, const Tensor& b, double tol) {
    ASSERT_EQ(a.shape(), b.shape());
    const auto x = a.to_dtype(DType::F32).to_vec<float>(), y = b.to_dtype(DType::F32).to_vec<float>();
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(x[k], y[k], tol) << k;
}

TEST(FluxLayers, TimestepEmbedding) {
    const Tensor e = timestep_embedding(tensor::from_vector<float>({0.0f, 0.25f}), DType::F32);
    ASSERT_EQ(e.shape(), tensor::Shape({2, 256}));
    const auto v = e.to_vec<float>();
    for (std::size_t k = 0; k < 256; ++k) EXPECT_EQ(v[k], k < 128 ? 1.0f : 0.0f) << k;
    // Row 1 does not depend on row 0.
    for (std::size_t k = 0; k < 128; ++k) {
        const double f = std::exp(-std::log(10000.0) * static_cast<double>(k) / 128.0);
        EXPECT_NEAR(v[256 + k], std::cos(250.0 * f), 2e-4) << k;
        EXPECT_NEAR(v[256 + 128 + k], std::sin(250.0 * f), 2e-4) << k;
    }
}

TEST(FluxLayers, ScaleShiftAndLayerNorm) {
    tensor::Generator gen(3);
    const Tensor x = tensor::randn({2, 5, 8}, 0, 1, DType::F32, &gen);
    const Tensor zero = tensor::zeros({2, 1, 8});
    expect_near(scale_shift({zero, zero, zero}, x), x, 0);
    // One (B, 1, hidden) row of parameters serves every token of its sample.
    const Tensor shift = tensor::randn({2, 1, 8}, 0, 1, DType::F32, &gen);
    const Tensor y = scale_shift({shift, zero, zero}, x);
    expect_near(y - x, shift.broadcast_as({2, 5, 8}).contiguous(), 1e-6);

    const FluxLayerNorm norm{tensor::ones({8})};
    expect_near(norm.forward(tensor::full(3.0, {1, 2, 8})), tensor::zeros({1, 2, 8}), 0);
}

TEST(FluxLayers, ModulationChunkCountIsChecked) {
    const FluxWidths widths{.hidden = 8, .mlp = 16, .axes_dim = {2, 2, 4}};
    tensor::Generator gen(5);
    // Ten outputs cut into chunks of two give five chunks, not six.
    Modulation m{{tensor::randn({10, 8}, 0, 1, DType::F32, &gen), tensor::zeros({10})}, 6};
    try {
        (void)m.forward(tensor::zeros({1, 8}));
        FAIL() << "five chunks accepted";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "unexpected len from chunk 5");
    }
    m.lin = {tensor::randn({48, 8}, 0, 1, DType::F32, &gen), tensor::zeros({48})};
    const auto p = m.forward(tensor::zeros({3, 8}));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].gate.shape(), tensor::Shape({3, 1, widths.hidden}));
}

TEST(FluxRope, IdentityAndRotation) {
    tensor::Generator gen(9);
    const Tensor x = tensor::randn({1, 2, 3, 4}, 0, 1, DType::F32, &gen);
    struct Case {
        double angle;
    };
    for (const Case c : {Case{0.0}, Case{0.7}}) {
        const float cs = static_cast<float>(std::cos(c.angle)), sn = static_cast<float>(std::sin(c.angle));
        std::vector<float> f;
        for (std::size_t k = 0; k < 3 * 2; ++k) f.insert(f.end(), {cs, -sn, sn, cs});
        const Tensor freqs = tensor::from_vector(f, {1, 1, 3, 2, 2, 2});
        const auto y = flux_apply_rope(x, freqs).to_vec<float>();
        const auto v = x.to_vec<float>();
        for (std::size_t k = 0; k < v.size(); k += 2) {
            EXPECT_NEAR(y[k], cs * v[k] - sn * v[k + 1], 1e-6);
            EXPECT_NEAR(y[k + 1], sn * v[k] + cs * v[k + 1], 1e-6);
        }
    }
    const FluxRopeEmbedder pe{8, 10000, {2, 2, 4}};
    const Tensor table = pe.forward(tensor::zeros({2, 5, 3}));
    ASSERT_EQ(table.shape(), tensor::Shape({2, 1, 5, 4, 2, 2}));
    expect_near(flux_apply_rope(tensor::ones({2, 3, 5, 8}), table), tensor::ones({2, 3, 5, 8}), 1e-6);
}

// Attention with an identity rotary table against a naive softmax(q·kᵀ/√d)·v
// over F16-rounded operands: the tiled kernel (key and query counts that
// are not multiples of its tiles, several batch rows) and the fallback
// (a width it does not take, and the AVX2 level).
TEST(FluxAttention, MatchesANaiveSoftmaxProduct) {
    struct Case {
        std::size_t b, nh, l, d;
        DType dtype;
        double tol;
    };
    const Case cases[] = {{2, 3, 37, 32, DType::F32, 2e-5}, {1, 2, 20, 128, DType::F32, 2e-5},
                          {1, 1, 5, 24, DType::F32, 2e-5}, {1, 2, 19, 64, DType::BF16, 2e-2}};
    for (tensor::SimdLevel level : {tensor::detected_simd_level(), tensor::SimdLevel::Avx2}) {
        const tensor::ScopedSimdLevel cap(level);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("level {} b {} heads {} len {} width {}", static_cast<int>(level), c.b, c.nh, c.l, c.d));
            tensor::Generator gen(c.l + c.d);
            const auto make = [&] { return tensor::randn({c.b, c.nh, c.l, c.d}, 0, 1, DType::F32, &gen).to_dtype(c.dtype); };
            const Tensor q = make(), k = make(), v = make();
            std::vector<float> f;
            for (std::size_t i = 0; i < c.l * c.d / 2; ++i) f.insert(f.end(), {1, 0, 0, 1});
            const Tensor pe = tensor::from_vector(f, {1, 1, c.l, c.d / 2, 2, 2}).to_dtype(c.dtype);
            const auto y = flux_attention(q, k, v, pe).to_dtype(DType::F32).to_vec<float>();
            ASSERT_EQ(y.size(), c.b * c.l * c.nh * c.d);
            const auto rounded = [](const Tensor& t) { return t.to_dtype(DType::F16).to_dtype(DType::F32).to_vec<float>(); };
            const auto qv = rounded(q), kv = rounded(k), vv = rounded(v);
            double worst = 0;
            for (std::size_t b = 0; b < c.b; ++b)
                for (std::size_t h = 0; h < c.nh; ++h) {
                    const std::size_t base = (b * c.nh + h) * c.l * c.d;
                    for (std::size_t s = 0; s < c.l; ++s) {
                        std::vector<double> w(c.l);
                        double m = -1e300, sum = 0;
                        for (std::size_t j = 0; j < c.l; ++j) {
                            double dot = 0;
                            for (std::size_t e = 0; e < c.d; ++e) dot += double(qv[base + s * c.d + e]) * kv[base + j * c.d + e];
                            w[j] = dot / std::sqrt(double(c.d));
                            m = std::max(m, w[j]);
                        }
                        for (auto& x : w) sum += (x = std::exp(x - m));
                        for (std::size_t e = 0; e < c.d; ++e) {
                            double o = 0;
                            for (std::size_t j = 0; j < c.l; ++j) o += w[j] / sum * vv[base + j * c.d + e];
                            const double got = y[((b * c.l + s) * c.nh + h) * c.d + e];
                            worst = std::max(worst, std::fabs(got - o) / (1 + std::fabs(o)));
                        }
                    }
                }
            EXPECT_LT(worst, c.tol);
        }
    }
}

struct ModelCase {
    const char* name;
    FluxConfig config;
    std::size_t batch, txt_len, img_h, img_w;
    bool guidance;
    DType dtype = DType::F32;
    FluxWidths widths{.hidden = 32, .mlp = 64, .axes_dim = {4, 6, 6}};
    double tol = 2e-2;
};

TEST(FluxTransformer, MatchesTorchOnTinyWeights) {
    // BF16 takes the fused products and the tiled attention (head width 32).
    const ModelCase cases[] = {
        {"both block kinds", {16, 10, 12, 2, 2, 2, false}, 2, 5, 3, 4, false},
        {"guidance, no single blocks", {16, 10, 12, 2, 1, 0, true}, 1, 3, 2, 2, true},
        {"no double blocks", {16, 10, 12, 2, 0, 1, false}, 1, 4, 2, 3, false},
        {"BF16, both block kinds", {16, 10, 12, 2, 1, 2, false}, 2, 6, 4, 5, false, DType::BF16,
         {.hidden = 64, .mlp = 128, .axes_dim = {8, 12, 12}}, 0.02},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FluxWidths& widths = c.widths;
        auto w = testing::tiny_flux_weights(c.config, widths, 21);
        // The reference gets the weights the model reads.
        for (auto& [name, t] : w) t = t.to_dtype(c.dtype).to_dtype(DType::F32);
        pv_testing::TempDir dir;
        tensor::save_safetensors(w, dir / "flux.safetensors");
        const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "flux.safetensors"}, c.dtype,
                                                                     tensor::Device::cpu());
        FluxTransformer model(c.config, vb, tensor::Device::cpu(), /*offload=*/c.guidance, widths);
        tensor::Generator gen(4);
        const std::size_t li = c.img_h * c.img_w;
        std::vector<float> ids;
        for (std::size_t b = 0; b < c.batch; ++b)
            for (std::size_t r = 0; r < c.img_h; ++r)
                for (std::size_t k = 0; k < c.img_w; ++k) ids.insert(ids.end(), {0.0f, float(r), float(k)});
        FluxInputs in{
            .img = tensor::randn({c.batch, li, c.config.in_channels}, 0, 1, c.dtype, &gen),
            .img_ids = tensor::from_vector(ids, {c.batch, li, 3}),
            .txt = tensor::randn({c.batch, c.txt_len, c.config.joint_attention_dim}, 0, 1, c.dtype, &gen),
            .txt_ids = tensor::zeros({c.batch, c.txt_len, 3}),
            .timesteps = tensor::full(0.75, {c.batch}),
            .y = tensor::randn({c.batch, c.config.pooled_projection_dim}, 0, 1, c.dtype, &gen),
            .guidance = c.guidance ? std::optional<Tensor>(tensor::full(3.5, {c.batch})) : std::nullopt,
        };
        const Tensor ours = model.forward(in);
        ASSERT_EQ(ours.shape(), tensor::Shape({c.batch, li, c.config.in_channels}));

        auto inputs = w;
        testing::add_flux_settings(inputs, c.config, widths);
        inputs["img"] = in.img.to_dtype(DType::F32);
        inputs["img_ids"] = in.img_ids;
        inputs["txt"] = in.txt.to_dtype(DType::F32);
        inputs["txt_ids"] = in.txt_ids;
        inputs["t"] = in.timesteps;
        inputs["y"] = in.y.to_dtype(DType::F32);
        if (in.guidance) inputs["guidance"] = *in.guidance;
        const auto ref = velto_nimbrel_core::testing::run_torch(
            inputs, std::string(testing::kTorchFlux) +
                        "o['pred'] = flux(i, '', i['img'], i['img_ids'], i['txt'], i['txt_ids'], i['t'], i['y'], "
                        "i.get('guidance'))\n");
        if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
        ASSERT_TRUE(ref) << "the torch reference failed";
        // The attention products run in F16. BF16 rounds at every step:
        // its error is measured over the whole output against its size.
        if (c.dtype == DType::F32) {
            expect_near(ours, ref->at("pred"), c.tol);
            continue;
        }
        const auto x = ours.to_dtype(DType::F32).to_vec<float>(), y = ref->at("pred").to_dtype(DType::F32).to_vec<float>();
        ASSERT_EQ(x.size(), y.size());
        double err = 0, size = 0;
        for (std::size_t k = 0; k < x.size(); ++k) err += (x[k] - y[k]) * (x[k] - y[k]), size += double(y[k]) * y[k];
        EXPECT_LT(std::sqrt(err / size), c.tol);
    }
}

TEST(FluxTransformer, MissingTensorFailsTheLoadNamingIt) {
    const FluxWidths widths{.hidden = 8, .mlp = 16, .axes_dim = {2, 2, 4}};
    const FluxConfig config{4, 4, 4, 1, 1, 0, false};
    auto w = testing::tiny_flux_weights(config, widths, 1);
    w.erase("double_blocks.0.txt_attn.norm.key_norm.scale");
    pv_testing::TempDir dir;
    tensor::save_safetensors(w, dir / "flux.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "flux.safetensors"}, DType::F32,
                                                                 tensor::Device::cpu());
    try {
        FluxTransformer model(config, vb, tensor::Device::cpu(), false, widths);
        FAIL() << "built without a weight";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("double_blocks.0.txt_attn.norm.key_norm.scale"), std::string::npos)
            << e.what();
    }
}

// The conditioning embedder: Linear, SiLU, Linear on the last axis only,
// checked against a naive loop; a wrong input width fails.
TEST(FluxInputEmbedder, TwoLayersWithSiluOnTheLastAxis) {
    const std::size_t n = 3, hidden = 4;
    std::vector<float> w1(hidden * n), b1(hidden), w2(hidden * hidden), b2(hidden), x(2 * 2 * n);
    for (std::size_t i = 0; i < w1.size(); ++i) w1[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    for (std::size_t i = 0; i < w2.size(); ++i) w2[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
    for (std::size_t i = 0; i < hidden; ++i) b1[i] = 0.01f * i, b2[i] = -0.02f * i;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * static_cast<float>(i) - 1.f;
    FluxVectorEmbedder e{{tensor::from_vector(w1, {hidden, n}), tensor::from_vector(b1, {hidden})},
                         {tensor::from_vector(w2, {hidden, hidden}), tensor::from_vector(b2, {hidden})}};
    const Tensor y = e.forward(tensor::from_vector(x, {2, 2, n}));
    ASSERT_EQ(y.dims(), (std::vector<std::size_t>{2, 2, hidden}));
    const std::vector<float> got = y.to_vec<float>();
    for (std::size_t r = 0; r < 4; ++r) {
        std::vector<float> a(hidden);
        for (std::size_t o = 0; o < hidden; ++o) {
            float h = b1[o];
            for (std::size_t k = 0; k < n; ++k) h += w1[o * n + k] * x[r * n + k];
            a[o] = h / (1.f + std::exp(-h));
        }
        for (std::size_t o = 0; o < hidden; ++o) {
            float out = b2[o];
            for (std::size_t k = 0; k < hidden; ++k) out += w2[o * hidden + k] * a[k];
            EXPECT_NEAR(got[r * hidden + o], out, 1e-5) << r << " " << o;
        }
    }
    EXPECT_THROW(e.forward(tensor::from_vector(std::vector<float>(4, 1.f), {1, 4})), std::exception);
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::flux
