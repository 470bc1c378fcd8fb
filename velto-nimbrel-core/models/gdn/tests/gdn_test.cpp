#include "velto-nimbrel-core/models/gdn/gdn.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::models::gdn {
namespace {

using namespace models::testing;

constexpr std::size_t kH = 16, kNk = 2, kNv = 4, kHk = 4, kHv = 3, kK = 4, kT = 10;

GatedDeltaNetConfig config() {
    GatedDeltaNetConfig c;
    c.hidden_size = kH;
    c.rms_norm_eps = 1e-6;
    c.linear_conv_kernel_dim = kK;
    c.linear_key_head_dim = kHk;
    c.linear_value_head_dim = kHv;
    c.linear_num_key_heads = kNk;
    c.linear_num_value_heads = kNv;
    return c;
}

std::map<std::string, Tensor> fused_tensors(std::uint64_t seed) {
    const GatedDeltaNetConfig c = config();
    auto t = random_tensors({{"linear_attn.in_proj_qkvz.weight", {2 * c.key_dim() + 2 * c.value_dim(), kH}},
                             {"linear_attn.in_proj_ba.weight", {2 * kNv, kH}},
                             {"linear_attn.conv1d.weight", {c.conv_dim(), 1, kK}},
                             {"linear_attn.dt_bias", {kNv}},
                             {"linear_attn.A_log", {kNv}},
                             {"linear_attn.norm.weight", {kHv}},
                             {"linear_attn.out_proj.weight", {kH, c.value_dim()}},
                             {"x", {1, kT, kH}}},
                            seed);
    t["linear_attn.conv1d.weight"] = tensor::mul(t["linear_attn.conv1d.weight"], 4.0);
    t["x"] = tensor::mul(t["x"], 6.0);
    return t;
}

ShardedWeights weights_of(const std::map<std::string, Tensor>& t, DType dtype = DType::F32) {
    std::map<std::string, Tensor, std::less<>> m(t.begin(), t.end());
    return ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::move(m)), dtype,
                          tensor::Device::cpu());
}

GatedDeltaNetState fresh_state(DType dtype = DType::F32) {
    return {tensor::zeros({1, config().conv_dim(), kK}, dtype), tensor::zeros({1, kNv, kHk, kHv}, dtype), 0};
}

Tensor run(const GatedDeltaNet& l, const Tensor& x, const std::vector<std::size_t>& steps, GatedDeltaNetState& st) {
    std::vector<Tensor> out;
    std::size_t pos = 0;
    for (std::size_t n : steps) {
        out.push_back(gated_delta_net_forward(l, x.narrow(1, pos, n), st));
        pos += n;
    }
    return tensor::cat(out, 1);
}

TEST(GatedDeltaNet, MatchesTorchAcrossChunksAndSingleTokens) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto t = fused_tensors(31);
    const std::string body = fmt::format(R"PY(
nk, nv, hk, hv, K = {}, {}, {}, {}, {}
hpk = nv // nk
P = 'linear_attn.'
x = W('x')[0]
T = x.shape[0]
kd, vd = nk * hk, nv * hv
qkvz = (x @ W(P + 'in_proj_qkvz.weight').T).reshape(T, nk, -1)
ba = (x @ W(P + 'in_proj_ba.weight').T).reshape(T, nk, -1)
q, k = qkvz[..., :hk].reshape(T, kd), qkvz[..., hk:2 * hk].reshape(T, kd)
v = qkvz[..., 2 * hk:2 * hk + hpk * hv].reshape(T, vd)
z = qkvz[..., 2 * hk + hpk * hv:].reshape(T, nv, hv)
b, a = ba[..., :hpk].reshape(T, nv), ba[..., hpk:].reshape(T, nv)
u = torch.cat([q, k, v], -1)
c = F.silu(F.conv1d(u.T[None], W(P + 'conv1d.weight'), groups=u.shape[-1], padding=K - 1)[0, :, :T].T)
q = c[:, :kd].reshape(T, nk, hk).repeat_interleave(hpk, 1)
k = c[:, kd:2 * kd].reshape(T, nk, hk).repeat_interleave(hpk, 1)
v = c[:, 2 * kd:].reshape(T, nv, hv)
q = q / torch.sqrt((q * q).sum(-1, keepdim=True) + 1e-6) / math.sqrt(hk)
k = k / torch.sqrt((k * k).sum(-1, keepdim=True) + 1e-6)
beta = torch.sigmoid(b)
g = -torch.exp(W(P + 'A_log')) * F.softplus(a + W(P + 'dt_bias'))
S = torch.zeros(nv, hk, hv)
outs = []
for t in range(T):
    S = S * torch.exp(g[t])[:, None, None]
    m = torch.einsum('hij,hi->hj', S, k[t])
    dd = (v[t] - m) * beta[t][:, None]
    S = S + k[t][:, :, None] * dd[:, None, :]
    outs.append(torch.einsum('hij,hi->hj', S, q[t]))
oo = torch.stack(outs)
y = oo * torch.rsqrt((oo * oo).mean(-1, keepdim=True) + 1e-6) * W(P + 'norm.weight') * F.silu(z)
o['logits'] = y.reshape(T, vd) @ W(P + 'out_proj.weight').T
)PY", kNk, kNv, kHk, kHv, kK);
    const auto refs = run_torch_jobs({{t, body}}, {});
    ASSERT_TRUE(refs);
    const Tensor& ref = (*refs)[0];
    const GatedDeltaNet l = gated_delta_net_new(weights_of(t), config(), LoadingMetadata{}, 0, {}, false);
    for (const auto& steps : std::vector<std::vector<std::size_t>>{{10}, {6, 1, 1, 1, 1}, {3, 3, 4}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
        GatedDeltaNetState st = fresh_state();
        const Tensor y = run(l, t.at("x"), steps, st).squeeze(0);
        EXPECT_LT(max_abs_diff(y, ref), 1e-4f) << "steps " << steps.size();
        EXPECT_EQ(st.seqlen_offset, kT);
    }
}

TEST(GatedDeltaNet, SplitFormsReassembleToTheGroupedRows) {
    // Rows named by letter and head: q 1x, k 2x, v 3x, z 4x; b 5x, a 6x.
    auto rows = [](std::vector<float> ids) { return tensor::from_vector(ids, Shape{ids.size(), 1}); };
    const Tensor qkv = rows({10, 11, 20, 21, 30, 31, 32, 33});
    const Tensor z = rows({40, 41, 42, 43});
    EXPECT_EQ(fuse_qkvz(qkv, z, 2, 1, 4, 1).to_vec<float>(),
              (std::vector<float>{10, 20, 30, 31, 40, 41, 11, 21, 32, 33, 42, 43}));
    EXPECT_EQ(fuse_ba(rows({50, 51, 52, 53}), rows({60, 61, 62, 63}), 2, 4).to_vec<float>(),
              (std::vector<float>{50, 51, 60, 61, 52, 53, 62, 63}));

    // A layer from split tensors computes what the fused one does; the flag decides per pair.
    const auto fused = fused_tensors(5);
    const GatedDeltaNetConfig c = config();
    const std::size_t hpk = kNv / kNk;
    const Tensor w = fused.at("linear_attn.in_proj_qkvz.weight").reshape(Shape{kNk, 2 * kHk + 2 * hpk * kHv, kH});
    const Tensor q = w.narrow(1, 0, kHk).reshape(Shape{c.key_dim(), kH});
    const Tensor k = w.narrow(1, kHk, kHk).reshape(Shape{c.key_dim(), kH});
    const Tensor v = w.narrow(1, 2 * kHk, hpk * kHv).reshape(Shape{c.value_dim(), kH});
    const Tensor zz = w.narrow(1, 2 * kHk + hpk * kHv, hpk * kHv).reshape(Shape{c.value_dim(), kH});
    const Tensor bav = fused.at("linear_attn.in_proj_ba.weight").reshape(Shape{kNk, 2 * hpk, kH});
    auto split = fused;
    split.erase("linear_attn.in_proj_qkvz.weight");
    split.erase("linear_attn.in_proj_ba.weight");
    split["linear_attn.in_proj_qkv.weight"] = tensor::cat({q, k, v}, 0).contiguous();
    split["linear_attn.in_proj_z.weight"] = zz.contiguous();
    split["linear_attn.in_proj_b.weight"] = bav.narrow(1, 0, hpk).reshape(Shape{kNv, kH}).contiguous();
    split["linear_attn.in_proj_a.weight"] = bav.narrow(1, hpk, hpk).reshape(Shape{kNv, kH}).contiguous();
    const GatedDeltaNet a = gated_delta_net_new(weights_of(fused), c, LoadingMetadata{}, 0, {}, false);
    const GatedDeltaNet b = gated_delta_net_new(weights_of(split), c, LoadingMetadata{}, 0, {}, true);
    GatedDeltaNetState sa = fresh_state(), sb = fresh_state();
    EXPECT_EQ(max_abs_diff(run(a, fused.at("x"), {10}, sa), run(b, fused.at("x"), {10}, sb)), 0.0f);
    // Without the flag a split-only checkpoint is refused at the fused name.
    try {
        gated_delta_net_new(weights_of(split), c, LoadingMetadata{}, 0, {}, false);
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("in_proj_qkvz.weight"), std::string::npos) << e.what();
    }
}

TEST(GatedDeltaNet, ConvolutionWindowContinuesFromTheStoredInputs) {
    // One channel per kind is enough to read the state: the taps are 1, 2, 3, 4 on every channel.
    auto t = fused_tensors(9);
    std::vector<float> taps;
    for (std::size_t ch = 0; ch < config().conv_dim(); ++ch)
        for (float w : {1.0f, 2.0f, 3.0f, 4.0f}) taps.push_back(w);
    t["linear_attn.conv1d.weight"] = tensor::from_vector(taps, Shape{config().conv_dim(), 1, kK});
    const GatedDeltaNet l = gated_delta_net_new(weights_of(t), config(), LoadingMetadata{}, 0, {}, false);
    const Tensor x = t.at("x");
    GatedDeltaNetState st = fresh_state();
    gated_delta_net_forward(l, x.narrow(1, 0, 2), st);
    const auto inputs = l.in_proj_qkvz.forward(x).to_vec<float>();  // channel 0 is row 0's first q feature
    auto u0 = [&](std::size_t t_) { return inputs[t_ * inputs.size() / kT]; };
    auto expect_window = [&](const GatedDeltaNetState& s, std::vector<float> want) {
        const auto got = s.conv_state.narrow(1, 0, 1).flatten_all().to_vec<float>();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-5f) << j;
    };
    expect_window(st, {0, 0, u0(0), u0(1)});
    gated_delta_net_forward(l, x.narrow(1, 2, 1), st);
    expect_window(st, {0, u0(0), u0(1), u0(2)});
    // Several tokens after stored ones: the window runs on, it does not restart from zeros.
    gated_delta_net_forward(l, x.narrow(1, 3, 2), st);
    expect_window(st, {u0(1), u0(2), u0(3), u0(4)});
    GatedDeltaNetState one = fresh_state();
    gated_delta_net_forward(l, x.narrow(1, 0, 1), one);
    expect_window(one, {0, 0, 0, u0(0)});
}

TEST(GatedDeltaNet, SoftplusStaysFiniteAndExact) {
    const std::pair<float, float> rows[] = {{0.0f, std::log(2.0f)}, {1.0f, std::log1p(std::exp(1.0f))},
                                            {-30.0f, std::exp(-30.0f)}, {100.0f, 100.0f}, {1e30f, 1e30f}};
    for (const auto& [x, want] : rows) {
        EXPECT_TRUE(std::isfinite(softplus(x))) << x;
        EXPECT_NEAR(softplus(x), want, std::abs(want) * 1e-6f) << x;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::gdn
