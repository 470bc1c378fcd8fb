#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;

// A tiny checkpoint shaped like the E2B one: six layers, the last two
// sharing the caches of layers 2 (sliding) and 3 (full), four AltUp copies.
// Widths are multiples of 256 so that the projections quantise to Q4K.
constexpr std::size_t kVocab = 64, kVocabPerLayer = 48, kHidden = 256, kHeads = 2, kKv = 1, kHeadDim = 128;
constexpr std::size_t kPerLayer = 16, kLayers = 6, kShared = 2, kAltup = 4, kLaurel = 4, kInter = 256, kWindow = 4;
const std::vector<std::string> kTypes{"sliding_attention", "full_attention", "sliding_attention",
                                      "full_attention",    "sliding_attention", "full_attention"};
// Ids at or above the per-layer vocabulary read per-layer row 0.
const std::vector<std::uint32_t> kIds{3, 17, 42, 5, 9, 30, 11, 2, 47, 21, 50, 63, 8, 1, 33, 19, 60, 4, 12, 27};
std::vector<std::size_t> with_decode(std::size_t prompt, std::size_t decode) {
    std::vector<std::size_t> s{prompt};
    s.insert(s.end(), decode, 1);
    return s;
}
// A prompt step then 16 decode steps; the prompt longer than the window at
// once, in chunks and token by token.
const std::vector<std::vector<std::size_t>> kSchedules{with_decode(4, 16), {20}, {7, 7, 6},
                                                       std::vector<std::size_t>(20, 1)};

struct Options {
    std::optional<double> rope_factor;
    double coef_clip = 0.05;
    bool correct_scale = true;
};

std::string config_json(const Options& o = {}) {
    std::string types;
    for (const auto& t : kTypes) types += (types.empty() ? "\"" : ", \"") + t + "\"";
    return fmt::format(R"({{"text_config": {{"hidden_size": {}, "vocab_size": {}, "vocab_size_per_layer_input": {},
        "hidden_size_per_layer_input": {}, "num_hidden_layers": {}, "num_kv_shared_layers": {},
        "num_attention_heads": {}, "num_key_value_heads": {}, "head_dim": {}, "hidden_activation": "gelu_pytorch_tanh",
        "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "rope_local_base_freq": 10000.0, "rope_scaling": {},
        "max_position_embeddings": 64, "sliding_window": {}, "layer_types": [{}], "final_logit_softcapping": 2.0,
        "intermediate_size": [{}, {}, {}, {}, {}, {}], "activation_sparsity_pattern": [0.95, 0.95, 0.0, 0.0, 0.0, 0.0],
        "altup_num_inputs": {}, "altup_active_idx": 0, "altup_coef_clip": {}, "altup_correct_scale": {},
        "laurel_rank": {}}},
        "vision_config": {{}}, "audio_config": {{}}, "audio_soft_tokens_per_image": 188}})",
                       kHidden, kVocab, kVocabPerLayer, kPerLayer, kLayers, kShared, kHeads, kKv, kHeadDim,
                       o.rope_factor ? fmt::format(R"({{"rope_type": "linear", "factor": {}}})", *o.rope_factor) : "null",
                       kWindow, types, kInter, kInter, kInter, kInter, kInter, kInter, kAltup, o.coef_clip,
                       o.correct_scale ? "true" : "false", kLaurel);
}

TensorSpecs gemma3n_specs() {
    const std::string g = "model.language_model.";
    TensorSpecs s{{g + "embed_tokens.weight", {kVocab, kHidden}},
                  {g + "embed_tokens_per_layer.weight", {kVocabPerLayer, kLayers * kPerLayer}},
                  {g + "norm.weight", {kHidden}},
                  {g + "per_layer_model_projection.weight", {kLayers * kPerLayer, kHidden}},
                  {g + "per_layer_projection_norm.weight", {kPerLayer}}};
    for (std::size_t j = 0; j + 1 < kAltup; ++j) {
        s.push_back({fmt::format("{}altup_projections.{}.weight", g, j), {kHidden, kHidden}});
        s.push_back({fmt::format("{}altup_unembed_projections.{}.weight", g, j), {kHidden, kHidden}});
    }
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("{}layers.{}.", g, l);
        const TensorSpecs layer{
            {"self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}},
            {"self_attn.k_proj.weight", {kKv * kHeadDim, kHidden}},
            {"self_attn.v_proj.weight", {kKv * kHeadDim, kHidden}},
            {"self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}},
            {"self_attn.q_norm.weight", {kHeadDim}},
            {"self_attn.k_norm.weight", {kHeadDim}},
            // Present in some uploads; the values are normalised without it.
            {"self_attn.v_norm.weight", {kHeadDim}},
            {"mlp.gate_proj.weight", {kInter, kHidden}},
            {"mlp.up_proj.weight", {kInter, kHidden}},
            {"mlp.down_proj.weight", {kHidden, kInter}},
            {"input_layernorm.weight", {kHidden}},
            {"post_attention_layernorm.weight", {kHidden}},
            {"pre_feedforward_layernorm.weight", {kHidden}},
            {"post_feedforward_layernorm.weight", {kHidden}},
            {"altup.correct_output_scale", {kHidden}},
            {"altup.correction_coefs.weight", {kAltup, kAltup}},
            {"altup.prediction_coefs.weight", {kAltup * kAltup, kAltup}},
            {"altup.modality_router.weight", {kAltup, kHidden}},
            {"altup.router_norm.weight", {kHidden}},
            {"laurel.linear_left.weight", {kLaurel, kHidden}},
            {"laurel.linear_right.weight", {kHidden, kLaurel}},
            {"laurel.post_laurel_norm.weight", {kHidden}},
            {"per_layer_input_gate.weight", {kPerLayer, kHidden}},
            {"per_layer_projection.weight", {kHidden, kPerLayer}},
            {"post_per_layer_input_norm.weight", {kHidden}},
        };
        for (const auto& [n, shape] : layer) s.push_back({p + n, shape});
    }
    return s;
}

// Random weights; q/k norms and wide projections scaled so that scores and
// activations stay in a range where the reference's rounding does not dominate.
std::map<std::string, Tensor> gemma3n_tensors(std::uint64_t seed) {
    auto t = random_tensors(gemma3n_specs(), seed);
    for (auto& [name, v] : t) {
        if (name.find("q_norm") != std::string::npos || name.find("k_norm") != std::string::npos) v = v * 0.3;
        else if (name.find("v_norm") != std::string::npos) v = v * 5.0;
        else if (name.find("correct_output_scale") != std::string::npos) v = v + 1.0;
        else if (name.find("norm") == std::string::npos && v.rank() == 2 && v.dim(1) >= kHidden) v = v * 0.2;
    }
    return t;
}

// The decoder's maths written out independently in PyTorch.
TorchJob torch_job(const Checkpoint& ck, const Options& o) {
    std::string types;
    for (const auto& t : kTypes) types += "'" + t + "', ";
    return {ck.tensors, fmt::format(R"PY(
H, NQ, NKV, D, P, L, K, VP, S, WIN = {}, {}, {}, {}, {}, {}, {}, {}, {}, {}
types = [{}]
factor, clip, correct_scale, cap, eps = {}, {}, {}, 2.0, 1e-6
sparsity = [0.95, 0.95, 0.0, 0.0, 0.0, 0.0]
G = 'model.language_model.'
def n(x, w=None):
    y = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)
    return y if w is None else y * w
def lin(x, name): return x @ W(name).T
def rmsv(x): return x.pow(2).mean(-1, keepdim=True).sqrt()
def gelu(x): return F.gelu(x, approximate='tanh')
def attn1(q, k, v, window):
    g = q.shape[0] // k.shape[0]
    k = k.repeat_interleave(g, 0); v = v.repeat_interleave(g, 0)
    s = q @ k.transpose(-1, -2)
    a = torch.arange(T)
    ok = a[None, :] <= a[:, None]
    if window is not None: ok = ok & (a[None, :] > a[:, None] - window)
    return s.masked_fill(~ok, float('-inf')).softmax(-1) @ v
E = W(G + 'embed_tokens.weight')[ids] * math.sqrt(H)
pids = torch.where(ids < VP, ids, torch.zeros_like(ids))
Epl = (W(G + 'embed_tokens_per_layer.weight')[pids] * math.sqrt(P)).reshape(T, L, P)
R = n((lin(E, G + 'per_layer_model_projection.weight') / math.sqrt(H)).reshape(T, L, P), W(G + 'per_layer_projection_norm.weight'))
PLI = (R + Epl) * (1 / math.sqrt(2))
t0 = rmsv(E)
xs = [E]
for j in range(K - 1):
    y = lin(E, G + f'altup_projections.{{j}}.weight')
    xs.append(y * t0 / rmsv(y).clamp_min(1e-8))
X = torch.stack(xs)
inv_g = 1.0 / (1000000.0 ** (torch.arange(0, D, 2, dtype=torch.float64) / D)).float() / factor
inv_l = 1.0 / (10000.0 ** (torch.arange(0, D, 2, dtype=torch.float64) / D)).float()
q95 = torch.distributions.Normal(0.0, 1.0).icdf(torch.tensor(0.95, dtype=torch.float64)).item()
first = L - S
kvs = {{}}
for l in range(L):
    p = G + f'layers.{{l}}.'
    def router(x):
        return torch.tanh(lin(n(x, W(p + 'altup.router_norm.weight')) / H, p + 'altup.modality_router.weight'))
    m = router(X[0])
    C = lin(m, p + 'altup.prediction_coefs.weight').reshape(T, K, K)
    pred = X + torch.einsum('tik,kth->ith', C, X)
    act = pred[0]
    x = n(act, W(p + 'input_layernorm.weight'))
    la = x + n(lin(lin(x, p + 'laurel.linear_left.weight'), p + 'laurel.linear_right.weight'), W(p + 'laurel.post_laurel_norm.weight'))
    sl = types[l] == 'sliding_attention'
    inv = inv_l if sl else inv_g
    q = rope(n(lin(x, p + 'self_attn.q_proj.weight').reshape(T, NQ, D), W(p + 'self_attn.q_norm.weight')).transpose(0, 1), inv, pos, D)
    if l >= first:
        k, v = kvs[first - 2 if sl else first - 1]
    else:
        k = rope(n(lin(x, p + 'self_attn.k_proj.weight').reshape(T, NKV, D), W(p + 'self_attn.k_norm.weight')).transpose(0, 1), inv, pos, D)
        v = n(lin(x, p + 'self_attn.v_proj.weight').reshape(T, NKV, D)).transpose(0, 1)
        kvs[l] = (k, v)
    o_ = unheads(attn1(q, k, v, WIN if sl else None)) @ W(p + 'self_attn.o_proj.weight').T
    o_ = n(o_, W(p + 'post_attention_layernorm.weight'))
    al = (act + o_ + la) / math.sqrt(2)
    h = n(al, W(p + 'pre_feedforward_layernorm.weight'))
    g = lin(h, p + 'mlp.gate_proj.weight')
    if sparsity[l] > 0:
        mu = g.mean(-1, keepdim=True); sd = g.std(-1, keepdim=True, unbiased=False)
        g = torch.relu(g - (mu + sd * q95))
    ff = lin(gelu(g) * lin(h, p + 'mlp.up_proj.weight'), p + 'mlp.down_proj.weight')
    actv = al + n(ff, W(p + 'post_feedforward_layernorm.weight'))
    cc = router(actv) @ W(p + 'altup.correction_coefs.weight').clamp(-clip, clip).T + 1.0
    corr = pred + (actv - pred[0])[None] * cc.T[:, :, None]
    fst = corr[0] * W(p + 'altup.correct_output_scale') if correct_scale else corr[0]
    gg = gelu(lin(fst, p + 'per_layer_input_gate.weight')) * PLI[:, l]
    gg = n(lin(gg, p + 'per_layer_projection.weight'), W(p + 'post_per_layer_input_norm.weight'))
    X = torch.cat([corr[:1], corr[1:] + gg[None]], 0)
t = rmsv(X[0])
outs = [X[0]]
for j in range(K - 1):
    z = lin(X[j + 1], G + f'altup_unembed_projections.{{j}}.weight')
    outs.append(z * t / rmsv(z).clamp_min(1e-8))
hs = n(torch.stack(outs).mean(0), W(G + 'norm.weight'))
lg = hs @ W(G + 'embed_tokens.weight').T
o['logits'] = torch.tanh(lg / cap) * cap
)PY", kHidden, kHeads, kKv, kHeadDim, kPerLayer, kLayers, kAltup, kVocabPerLayer, kShared, kWindow, types,
                                    o.rope_factor.value_or(1.0), o.coef_clip, o.correct_scale ? "True" : "False")};
}

std::unique_ptr<Gemma3nModel> build(const std::string& cfg, const ShardedWeights& w, LoadingMetadata ctx = {},
                                    AttentionImplementation attention = AttentionImplementation::Eager) {
    return gemma3n_model_new(json::read<Gemma3nConfig>(cfg), w, std::move(ctx), attention);
}

struct Case {
    Options options;
    DType dtype;
    float tolerance;  // relative to the largest reference logit
};

TEST(Gemma3nText, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const Case cases[] = {
        {{}, DType::F32, 2e-4f},
        {{.rope_factor = 8.0, .coef_clip = 10.0, .correct_scale = false}, DType::F32, 2e-4f},
        {{}, DType::F16, 3e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        cks.push_back(std::make_unique<Checkpoint>(gemma3n_tensors(11 + n)));
        jobs.push_back(torch_job(*cks.back(), cases[n].options));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(fmt::format("case {} dtype {}", n, tensor::dtype_name(c.dtype)));
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (const auto& steps : kSchedules) {
            auto m = build(config_json(c.options), cks[n]->weights(c.dtype));
            const Tensor got = run_steps(*m, kIds, steps);
            EXPECT_LE(max_abs_diff(got, ref), c.tolerance * scale) << "first step of " << steps.front();
            // Greedy choices agree at every position.
            const auto a = tensor::argmax(got, -1, false).to_dtype(DType::U32).to_vec<std::uint32_t>();
            const auto b = tensor::argmax(ref, -1, false).to_dtype(DType::U32).to_vec<std::uint32_t>();
            if (c.dtype == DType::F32) {
                EXPECT_EQ(a, b);
            }
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
