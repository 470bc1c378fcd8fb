#include "velto-nimbrel-core/vision_models/gemma3n/audio.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/relative_shift.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;
using namespace gemma3n::testing;

TEST(Gemma3nAudio, RelativeShift) {
    // out[r, m] = x[r, m - r] inside the band, 0 outside.
    const std::size_t w = 3, c = 5, f = 4;
    std::vector<float> v(w * f);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
    const Tensor x = tensor::from_vector(v, Shape{1, 1, 1, w, f});
    const auto got = gemma4::relative_shift(x, 1, 1, 1, w, c, f).to_vec<float>();
    std::vector<float> want(w * c, 0.0f);
    for (std::size_t r = 0; r < w; ++r)
        for (std::size_t m = 0; m < c; ++m)
            if (m >= r && m - r < f) want[r * c + m] = v[r * f + (m - r)];
    EXPECT_EQ(got, want);
    EXPECT_THROW(gemma4::relative_shift(x, 1, 1, 1, w, 2, f), base::Error);
}

// The tower in PyTorch; the relative positions are looked up directly.
const char* kTorchAudio = R"PY(
import math
H, NH, C, PAST, FUT, K, CAP, R, EPS = 32, 2, 4, 2, 1, 3, 5.0, 2, 1e-6
D = H // NH
Wn = C + PAST + FUT
def n(x, w): return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w
def lin(x, name): return x @ W(name).T
def sub(x, p):
    x = F.pad(x, (1, 1, 0, 2))
    y = F.conv2d(x, W(p + '.conv.weight'), stride=2).permute(0, 2, 3, 1)
    Bb, T, Fq, Ch = y.shape
    out = torch.empty_like(y)
    for t in range(T):
        seg = y[:, :t + 1]
        mu = seg.sum((1, 2, 3)) / ((t + 1) * Fq * Ch)
        # every earlier frame centred on its own running mean
        var = sum(((y[:, s] - mus[s][:, None, None]) ** 2).sum((1, 2)) for s in range(t)) if t else 0
        if t == 0: mus = []
        mus.append(mu)
        var = (var + ((y[:, t] - mu[:, None, None]) ** 2).sum((1, 2))) / ((t + 1) * Fq * Ch)
        out[:, t] = (y[:, t] - mu[:, None, None]) / torch.sqrt(var[:, None, None] + 1e-3) * W(p + '.norm.weight')
    return torch.relu(out.permute(0, 3, 1, 2))
def ffw(x, p):
    h = lin(F.silu(lin(n(x, W(p + 'pre_layer_norm.weight')), p + 'ffw_layer_1.weight')), p + 'ffw_layer_2.weight')
    return x + n(h, W(p + 'post_layer_norm.weight')) * 0.5
def timing(T):
    nn_ = H // 2
    inc = -math.log(10000.0) / max(nn_ - 1, 1)
    inv = torch.exp(torch.arange(nn_).float() * inc)
    pos = torch.arange(PAST, -FUT - 1, -1).float()
    a = pos[:, None] * inv[None, :]
    return torch.cat([a.sin(), a.cos()], -1)
def attn(x, valid, p):
    Bb, T, _ = x.shape
    q = lin(x, p + 'q_proj.weight').reshape(Bb, T, NH, D)
    k = lin(x, p + 'k_proj.weight').reshape(Bb, T, NH, D)
    v = lin(x, p + 'v_proj.weight').reshape(Bb, T, NH, D)
    q = q * (D ** -0.5 / math.log(2)) * F.softplus(W(p + 'per_dim_scale'))
    S = lin(timing(T), p + 'relative_position_embedding.pos_proj.weight').reshape(-1, NH, D)
    out = torch.zeros(Bb, T, NH, D)
    for t in range(T):
        u, r = t // C, t % C
        start = u * C - PAST
        logits = torch.full((Bb, NH, Wn), 0.0)
        ok = torch.zeros(Bb, Wn, dtype=torch.bool)
        for m in range(Wn):
            j = start + m
            f = m - r
            term = 0.0
            if 0 <= j < T: term = (q[:, t] * k[:, j]).sum(-1)
            if 0 <= f <= PAST + FUT: term = term + (q[:, t] * S[f][None]).sum(-1)
            logits[:, :, m] = term
            inband = r <= m <= r + PAST + FUT
            ok[:, m] = torch.tensor(inband) & (torch.tensor(0 <= j < T)) & (valid[:, j] if 0 <= j < T else torch.zeros(Bb, dtype=torch.bool))
        logits = torch.tanh(logits / CAP) * CAP
        logits = torch.where(ok[:, None, :], logits, torch.tensor(-1e9))
        pr = logits.softmax(-1)
        vs = torch.stack([v[:, start + m] if 0 <= start + m < T else torch.zeros(Bb, NH, D) for m in range(Wn)], 2)
        out[:, t] = (pr[..., None] * vs).sum(2)
    return out
def lconv(x, p):
    h = lin(n(x, W(p + 'pre_layer_norm.weight')), p + 'linear_start.weight')
    h = h[..., :H] * torch.sigmoid(h[..., H:])
    h = F.conv1d(F.pad(h.transpose(1, 2), (K - 1, 0)), W(p + 'depthwise_conv1d.weight'), groups=H).transpose(1, 2)
    h = F.silu(n(h, W(p + 'conv_norm.weight')))
    return x + lin(h, p + 'linear_end.weight')
def block(x, valid, p):
    x1 = ffw(x, p + 'ffw_layer_start.')
    a = attn(n(x1, W(p + 'attention.pre_attn_norm.weight')), valid, p + 'attention.attn.')
    a = n(lin(a.reshape(x.shape[0], x.shape[1], H), p + 'attention.post.weight'), W(p + 'attention.post_norm.weight'))
    x2 = (x1 + a) * valid[..., None].float()
    return n(ffw(lconv(x2, p + 'lconv1d.'), p + 'ffw_layer_end.'), W(p + 'norm.weight'))
feats, mask = W('features'), W('mask')
x = sub(sub(feats[:, None], 'subsample_conv_projection.conv_0'), 'subsample_conv_projection.conv_1')
Bb, Ch, T1, F1 = x.shape
x = lin(x.permute(0, 2, 3, 1).reshape(Bb, T1, F1 * Ch), 'subsample_conv_projection.input_proj_linear.weight')
idx = torch.clamp(torch.arange(T1) * 4, max=mask.shape[1] - 1)
m = mask[:, idx]
for li in range(2): x = block(x, m == 0, f'conformer.{li}.')
keep = torch.arange(T1 // R) * R
x, m = x[:, keep], m[:, keep]
o['logits'] = x * (m == 0)[..., None].float()
o['mask'] = m
)PY";

TEST(Gemma3nAudio, TowerMatchesTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const Gemma3nAudioConfig cfg = audio_config();
    const Checkpoint ck(random_tensors(audio_specs(cfg), 31));
    tensor::Generator g(3);
    // 45 frames: 23 after the first block, 12 in the conformer (three
    // chunks), 6 encodings; the second clip's last 16 frames are padding.
    const std::size_t frames = 45;
    const Tensor features = tensor::randn(Shape{2, frames, 16}, 0.0, 1.0, DType::F32, &g);
    std::vector<float> mask(2 * frames, 0.0f);
    for (std::size_t t = frames - 16; t < frames; ++t) mask[frames + t] = 1.0f;
    const Tensor m = tensor::from_vector(mask, Shape{2, frames});
    auto inputs = ck.tensors;
    inputs.emplace("features", features);
    inputs.emplace("mask", m);
    const auto ref = velto_nimbrel_core::testing::run_torch(inputs, std::string("i = {('c0.' + k): v for k, v in i.items()}\nPFX = 'c0.'\ndef W(name): return i[PFX + name]\n") + kTorchAudio);
    ASSERT_TRUE(ref);
    const Gemma3nAudioTower tower = Gemma3nAudioTower::create(cfg, ck.weights(DType::F32));
    const auto [enc, out_mask] = tower.forward(features, m);
    EXPECT_EQ(enc.shape(), (Shape{2, 6, 32}));
    const Tensor& r = ref->at("logits");
    EXPECT_LE(max_abs_diff(enc, r), 1e-4f * max_abs_diff(r, tensor::zeros_like(r)));
    EXPECT_EQ(out_mask.to_vec<float>(), ref->at("mask").to_vec<float>());
    // The second clip's padded encodings are exact zeros.
    const auto last = enc.get(1).get(5).to_vec<float>();
    EXPECT_EQ(last, std::vector<float>(32, 0.0f));
}

TEST(Gemma3nAudio, LoadTimeTensors) {
    Gemma3nAudioConfig cfg = audio_config();
    cfg.conf_attention_chunk_size = 3;
    std::vector<std::string> read;
    const Gemma3nAudioTower tower = Gemma3nAudioTower::create(cfg, recorded(audio_specs(cfg), &read));
    const ConformerAttn& a = tower.conformer[0].attn;
    EXPECT_EQ(a.context_size, 6u);
    EXPECT_EQ(a.local_causal_valid_mask.to_vec<std::uint8_t>(),
              (std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(a.relative_position_embedding.pos_indices.to_vec<std::int64_t>(), (std::vector<std::int64_t>{2, 1, 0, -1}));
    const auto inv = a.relative_position_embedding.inv_timescales.to_vec<float>();
    ASSERT_EQ(inv.size(), 16u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[15], 1e-4f, 1e-8f);
    EXPECT_NEAR(a.q_scale, std::pow(16.0, -0.5) / std::log(2.0), 1e-15);
    EXPECT_EQ(tower.conformer[0].lconv1d.depthwise_conv1d.weight.dtype(), DType::F32);
    EXPECT_EQ(tower.conformer.size(), 2u);
    // Context 0 or 1 leaves no past frames; no future gives an identity band.
    for (std::size_t left : {0, 1}) {
        cfg.conf_attention_context_left = left;
        cfg.conf_attention_context_right = 0;
        const Gemma3nAudioTower t = Gemma3nAudioTower::create(cfg, recorded(audio_specs(cfg), &read));
        EXPECT_EQ(t.conformer[0].attn.max_past_horizon, 0u);
        EXPECT_EQ(t.conformer[0].attn.local_causal_valid_mask.to_vec<std::uint8_t>(),
                  (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    }
    // Features of another width stop at the norm's shape check.
    const Gemma3nAudioTower t = Gemma3nAudioTower::create(audio_config(), recorded(audio_specs(audio_config()), &read));
    try {
        t.forward(tensor::zeros(Shape{1, 8, 13}), tensor::zeros(Shape{1, 8}));
        ADD_FAILURE() << "ran";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Input tensor shape suffix [7, 4] does not match expected suffix [8, 4]");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
