// Rotary tables and forwards: the worked examples and torch's rotation.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::layers {
namespace {

using tensor::DType;
using tensor::Tensor;
const tensor::Device kCpu = tensor::Device::cpu();

// Inverse frequencies back from a table: row 1 holds sin(inv_freq) * scale.
std::vector<double> inv_freq_of(const Tensor& sin, double scale = 1.0) {
    const auto row = sin.narrow(0, 1, 1).to_dtype(DType::F64).to_vec<double>();
    std::vector<double> out;
    for (double s : row) out.push_back(std::asin(s / scale));
    return out;
}

TEST(Rotary, PlainTablesAndForwardMatchTorch) {
    const auto r = RotaryEmbedding::create(10000.0f, 64, 32, kCpu, true, DType::F32);
    ASSERT_EQ(r.cos.dims(), (std::vector<std::size_t>{32, 32}));
    const auto inv = inv_freq_of(r.sin);
    EXPECT_NEAR(inv[0], 1.0, 1e-6);
    EXPECT_NEAR(inv[31], 1.0 / std::pow(10000.0, 62.0 / 64.0), 1e-7);
    tensor::Generator g(5);
    const Tensor q = tensor::randn({2, 8, 3, 64}, 0, 1, DType::F32, &g), k = tensor::randn({2, 2, 3, 64}, 0, 1, DType::F32, &g);
    const auto [q1, k1] = r.forward(q, k, {5, 0});
    const auto interleaved = RotaryEmbedding::create(10000.0f, 64, 32, kCpu, false, DType::F32);
    const auto [qi, ki] = interleaved.forward(q, k.transpose(2, 3).contiguous().transpose(2, 3), {4});
    EXPECT_TRUE(ki.is_contiguous());
    const auto ref = testing::run_torch({{"q", q}, {"k", k}}, R"PY(
def tables(offset, t):
    inv = 1.0 / (10000.0 ** (torch.arange(0, 64, 2).float() / 64))
    f = torch.arange(offset, offset + t).float()[:, None] * inv[None, :]
    return f.cos(), f.sin()
def neox(x, c, s):
    h = x.shape[-1] // 2
    c2 = torch.cat([c, c], -1); s2 = torch.cat([s, s], -1)
    return x * c2 + torch.cat([-x[..., h:], x[..., :h]], -1) * s2
def inter(x, c, s):
    ci = c.repeat_interleave(2, -1); si = s.repeat_interleave(2, -1)
    rot = torch.stack([-x[..., 1::2], x[..., 0::2]], -1).flatten(-2)
    return x * ci + rot * si
q, k = i["q"], i["k"]
c5, s5 = tables(5, 3); c0, s0 = tables(0, 3); c4, s4 = tables(4, 3)
o["q1"] = torch.cat([neox(q[:1], c5, s5), neox(q[1:], c0, s0)]); o["k1"] = torch.cat([neox(k[:1], c5, s5), neox(k[1:], c0, s0)])
o["qi"] = inter(q, c4, s4); o["ki"] = inter(k, c4, s4)
)PY");
    if (!ref) GTEST_SKIP() << "python3-torch is not available";
    for (const auto& [name, got] : {std::pair{"q1", q1}, {"k1", k1}, {"qi", qi}, {"ki", ki}}) {
        const auto a = got.to_vec<float>(), b = ref->at(name).to_vec<float>();
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << name << " " << i;
    }
}

TEST(Rotary, OffsetsRowsAndLimits) {
    const auto r = RotaryEmbedding::create(10000.0f, 8, 10, kCpu, true, DType::F32);
    tensor::Generator g(2);
    const Tensor x = tensor::randn({2, 1, 4, 8}, 0, 1, DType::F32, &g);
    // Equal offsets row by row give the one-offset result.
    EXPECT_EQ(r.forward_one(x, {3, 3}).to_vec<float>(), r.forward_one(x, {3}).to_vec<float>());
    EXPECT_NO_THROW(r.forward_one(x, {6}));
    EXPECT_THROW(r.forward_one(x, {7}), base::Error);
    EXPECT_THROW(r.forward_one(x, {0, 0, 0}), base::Error);
    // Odd head sizes build tables the kernel refuses.
    const auto odd = RotaryEmbedding::create(10000.0f, 7, 4, kCpu, true, DType::F32);
    EXPECT_EQ(odd.cos.dim(1), 4u);
    EXPECT_THROW(odd.forward_one(tensor::zeros({1, 1, 2, 7}), {0}), base::Error);
}

struct Llama3Cfg {
    struct Scaling {
        enum class Type { Llama3, Linear, Default } rope_type = Type::Llama3;
        float factor = 8;
        std::optional<float> low_freq_factor = 1, high_freq_factor = 4;
        std::optional<std::uint64_t> original_max_position_embeddings = 8192;
    };
    std::size_t hidden_size = 128 * 4, num_attention_heads = 4, max_position_embeddings = 4;
    float rope_theta = 500000;
    std::optional<Scaling> rope_scaling = Scaling{};
};

TEST(Rotary, Llama3RemappingBandsAndRefusals) {
    Llama3Cfg cfg;
    const auto r = RotaryEmbedding::new_llama3(DType::F32, cfg, kCpu, true);
    const auto plain = inv_freq_of(RotaryEmbedding::create(500000, 128, 4, kCpu, true, DType::F32).sin);
    const auto inv = inv_freq_of(r.sin);
    for (std::size_t j = 0; j < 64; ++j) {
        if (j <= 28) EXPECT_NEAR(inv[j], plain[j], 1e-9) << j;
        else if (j >= 35) EXPECT_NEAR(inv[j], plain[j] / 8, 1e-9) << j;
        else EXPECT_TRUE(inv[j] < plain[j] && inv[j] > plain[j] / 8) << j;
    }
    cfg.rope_scaling->rope_type = Llama3Cfg::Scaling::Type::Linear;
    cfg.rope_scaling->factor = 2;
    const auto lin = inv_freq_of(RotaryEmbedding::new_llama3(DType::F32, cfg, kCpu, true).sin);
    for (std::size_t j = 0; j < 64; ++j) EXPECT_NEAR(lin[j], plain[j] / 2, 1e-7);
    cfg.rope_scaling->rope_type = Llama3Cfg::Scaling::Type::Llama3;
    cfg.rope_scaling->original_max_position_embeddings.reset();
    EXPECT_THROW(
        {
            try {
                RotaryEmbedding::new_llama3(DType::F32, cfg, kCpu, true);
            } catch (const base::Error& e) {
                EXPECT_STREQ(e.what(), "original_max_position_embeddings is required");
                throw;
            }
        },
        base::Error);
    struct MllamaCfg {
        struct Scaling {
            enum class Type { Default, Linear, Dynamic, Yarn, Longrope, Llama3 } rope_type = Type::Yarn;
            std::optional<float> factor, low_freq_factor, high_freq_factor;
            std::uint64_t original_max_position_embeddings = 8192;
        };
        std::size_t hidden_size = 64, num_attention_heads = 1, max_position_embeddings = 4;
        float rope_theta = 10000;
        std::optional<Scaling> rope_scaling = Scaling{};
    } m;
    const std::pair<MllamaCfg::Scaling::Type, const char*> refusals[] = {
        {MllamaCfg::Scaling::Type::Yarn, "MLlama doesn't support any other RoPE type than `llama3`, got Yarn"},
        {MllamaCfg::Scaling::Type::Linear, "MLlama doesn't support any other RoPE type than `llama3`, got Linear"},
        {MllamaCfg::Scaling::Type::Llama3, "MLlama Llama3 RoPE needs `factor` parameter."}};
    for (const auto& [type, message] : refusals) {
        m.rope_scaling->rope_type = type;
        try {
            RotaryEmbedding::new_mllama(DType::F32, m, kCpu, true);
            ADD_FAILURE() << message;
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(Rotary, PhiScalingFactorsPairChoiceAndPartialRotation) {
    const PhiRopeSettings s{131072, 4096, 10000.0, 8, std::nullopt};
    const std::vector<double> ones(4, 1.0);
    const auto classic = PhiRotaryEmbedding::new_classic(ones, ones, PhiScalingType::Su, s, DType::F32, kCpu);
    EXPECT_NEAR(classic.short_cos.narrow(0, 0, 1).to_vec<float>()[0], 1.1902380714238083, 1e-6);
    const auto yarn = PhiRotaryEmbedding::new_classic(ones, ones, PhiScalingType::Yarn, s, DType::F32, kCpu);
    EXPECT_NEAR(yarn.long_cos.value().narrow(0, 0, 1).to_vec<float>()[0], 1.3465735902799727, 1e-6);
    EXPECT_THROW(PhiRotaryEmbedding::new_classic(ones, ones, PhiScalingType::Dynamic, s, DType::F32, kCpu), base::Error);
    const PhiRopeSettings unscaled_len{4096, 4096, 10000.0, 8, std::nullopt};
    EXPECT_NO_THROW(PhiRotaryEmbedding::new_classic(ones, ones, PhiScalingType::Dynamic, unscaled_len, DType::F32, kCpu));
    // Long factors of 2 halve the frequencies: the pairs differ from position 1 on.
    const std::vector<double> twos(4, 2.0);
    const PhiRopeSettings small{16, 8, 10000.0, 8, std::nullopt};
    const auto r = PhiRotaryEmbedding::new_scaled_mscales(ones, twos, PhiScalingType::Su, 1.0, 1.0, small, DType::F32, kCpu);
    tensor::Generator g(1);
    const Tensor q = tensor::randn({2, 1, 1, 8}, 0, 1, DType::F32, &g);
    const auto at = [&](std::size_t pos) { return r.forward(q, q, {1}, {0, pos}).first.to_vec<float>(); };
    EXPECT_EQ(at(7), at(0));
    EXPECT_NE(at(8), at(7));
    const std::vector<double> three(3, 1.0);
    try {
        PhiRotaryEmbedding::new_scaled_mscales(three, ones, PhiScalingType::Su, 1, 1, small, DType::F32, kCpu);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Misaligned length 3, expected 4 for `su`/`longrope` short rescale factors");
    }
    // partial_rotary_factor 0.75 of 16: 12 rotated, the last 4 pass through.
    const PhiRopeSettings partial{8, 8, 10000.0, 16, 0.75};
    const auto p = PhiRotaryEmbedding::new_unscaled(partial, DType::F32, kCpu);
    EXPECT_EQ(p.short_cos.dim(1), 6u);
    const Tensor x = tensor::randn({1, 2, 3, 16}, 0, 1, DType::F32, &g);
    const auto [qo, ko] = p.forward(x, x, {2}, {0});
    EXPECT_TRUE(qo.is_contiguous());
    EXPECT_EQ(qo.narrow(-1, 12, 4).contiguous().to_vec<float>(), x.narrow(-1, 12, 4).contiguous().to_vec<float>());
    EXPECT_NE(qo.narrow(-1, 0, 12).contiguous().to_vec<float>(), x.narrow(-1, 0, 12).contiguous().to_vec<float>());
}

TEST(Rotary, GptOssAndDeepSeekYarnRamps) {
    const auto r = gpt_oss_rotary_embedding_new(150000, 64, 4, 32, 4096, 32, 1, false, kCpu, DType::F32);
    EXPECT_NEAR(r.table_scale, 1.3465736f, 1e-6);
    EXPECT_NEAR(r.cos.narrow(0, 0, 1).to_vec<float>()[5], 1.3465736f, 1e-6);
    const auto inv = inv_freq_of(r.sin, r.table_scale);
    const auto extra = [](std::size_t j) { return 1.0 / std::pow(150000.0, 2.0 * j / 64); };
    for (std::size_t j = 0; j < 32; ++j) {
        const double ramp = std::min(1.0, std::max(0.0, (j - 8.0928) / 9.3052));
        EXPECT_NEAR(inv[j], (1 - ramp) * extra(j) + ramp * extra(j) / 32, 2e-3 * extra(j)) << j;
    }
    DeepSeekRotaryConfig cfg{DeepSeekYarn{4096, 32, 1, 1, 1, 40}, false, 4, 64, 10000};
    const auto d = DeepSeekRotaryEmbedding::create(cfg, DType::F32, kCpu);
    const auto dinv = inv_freq_of(d.sin);
    for (std::size_t j = 0; j < 32; ++j) {
        const double ramp = std::min(1.0, std::max(0.0, (j - 10.0) / 13.0));
        const double e = 1.0 / std::pow(10000.0, 2.0 * j / 64);
        EXPECT_NEAR(dinv[j], (1 - ramp) * e + ramp * e / 40, 1e-5 * e + 1e-9) << j;
    }
    cfg.linear_or_dynamic = true;
    EXPECT_THROW(DeepSeekRotaryEmbedding::create(cfg, DType::F32, kCpu), base::Error);
}

TEST(Rotary, MultimodalSectionsAndEqualRows) {
    const auto m = MultimodalRotaryEmbedding::create(10000, 128, kCpu, {24, 20, 20});
    ASSERT_EQ(m.section_indices.size(), 2u);
    const auto h = m.section_indices[0].first.to_vec<std::uint32_t>();
    EXPECT_EQ(h.size(), 20u);
    EXPECT_EQ(h.front(), 1u);
    EXPECT_EQ(h.back(), 58u);
    EXPECT_EQ(MultimodalRotaryEmbedding::create(10000, 128, kCpu, {16, 24, 24}).section_indices[1].first.dim(0), 21u);
    EXPECT_THROW(MultimodalRotaryEmbedding::create(10000, 128, kCpu, {16, 24}), base::Error);
    // Three equal rows give the single-position angles in both layouts.
    std::vector<std::int64_t> pos;
    for (int r = 0; r < 3; ++r)
        for (std::int64_t p : {0, 1, 2, 5}) pos.push_back(p);
    const Tensor ids = tensor::from_vector(pos, {3, 1, 4});
    const auto plain = RotaryEmbedding::create(10000, 128, 6, kCpu, true, DType::F32);
    const Tensor want = tensor::index_select(plain.cos, tensor::from_vector<std::uint32_t>({0, 1, 2, 5}), 0);
    const auto [c1, s1] = m.forward(ids, DType::F32);
    const auto sec = SectionedRotaryEmbedding::create(10000, 128, kCpu, {16, 24, 24});
    const auto [c2, s2] = sec.forward(ids, DType::F32);
    EXPECT_EQ(c2.dims(), (std::vector<std::size_t>{4, 64}));
    const auto w = want.to_vec<float>(), a = c1.to_vec<float>(), b = c2.to_vec<float>();
    for (std::size_t i = 0; i < w.size(); ++i) {
        ASSERT_NEAR(a[i], w[i], 1e-6);
        ASSERT_NEAR(b[i], w[i], 1e-6);
    }
}

TEST(Rotary, Phi4PartialLongropeAndDia) {
    Phi4MMRopeSettings cfg{16 * 2, 2, 131072, 4096, 0.75, 10000, std::make_pair(std::vector<double>(6, 1.0), std::vector<double>(6, 2.0))};
    const auto r = phi4mm_rotary_embedding_new(DType::F32, cfg, kCpu);
    EXPECT_NEAR(r.short_cos.narrow(0, 0, 1).to_vec<float>()[0], 1.1902380714238083, 1e-6);
    tensor::Generator g(3);
    const Tensor q = tensor::randn({1, 2, 2, 16}, 0, 1, DType::F32, &g);
    const auto [qo, ko] = phi4mm_rotary_apply(r, q, q, {0}, {4096});
    EXPECT_EQ(qo.narrow(-1, 12, 4).contiguous().to_vec<float>(), q.narrow(-1, 12, 4).contiguous().to_vec<float>());
    const auto dia = DiaRotaryEmbedding::create(1, 10000, 8, kCpu, DType::F32);
    const Tensor x = tensor::randn({1, 1, 2, 8}, 0, 1, DType::F32, &g);
    const auto y = dia.forward(x, tensor::zeros({1, 1})).to_vec<float>(), xv = x.to_vec<float>();
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], xv[i]);
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
