#pragma once
// The tiny Gemma 3n checkpoint of the text tests (E2B-shaped: six layers,
// two KV-shared, four AltUp copies, laurel rank 4, small towers), its
// configuration text and the decoder's maths written out in PyTorch.

#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n::testing {

using namespace models::testing;

// A tiny checkpoint shaped like the E2B one: six layers, the last two
// sharing the caches of layers 2 (sliding) and 3 (full), four AltUp copies.
// Widths are multiples of 256 so that the projections quantise to Q4K.
struct Dims {
    std::size_t vocab = 64, vocab_per_layer = 48, hidden = 256, heads = 2, kv = 1, head_dim = 128;
    std::size_t per_layer = 16, layers = 6, shared = 2, altup = 4, laurel = 4, inter = 256, window = 4;
    std::vector<std::string> types{"sliding_attention", "full_attention", "sliding_attention",
                                   "full_attention",    "sliding_attention", "full_attention"};
    std::vector<double> sparsity{0.95, 0.95, 0.0, 0.0, 0.0, 0.0};
    std::string vision_config = kVisionConfig, audio_config = kAudioConfig;
};
const Dims kDims;
constexpr std::size_t kVocab = 64, kVocabPerLayer = 48, kHidden = 256, kHeads = 2, kKv = 1, kHeadDim = 128;
constexpr std::size_t kPerLayer = 16, kLayers = 6, kShared = 2, kAltup = 4, kLaurel = 4, kWindow = 4;
const std::vector<std::string> kTypes = kDims.types;
// Twelve narrow layers for the slicing cases (a slice keeps at least ten).
inline Dims twelve_layers() {
    Dims d;
    d.vocab = 32;
    d.vocab_per_layer = 32;
    d.hidden = 16;
    d.heads = 2;
    d.kv = 1;
    d.head_dim = 8;
    d.per_layer = 4;
    d.layers = 12;
    d.inter = 24;
    d.types.clear();
    for (std::size_t l = 0; l < 12; ++l) d.types.push_back(l % 2 == 0 ? "sliding_attention" : "full_attention");
    d.sparsity.assign(12, 0.0);
    return d;
}

// Ids at or above the per-layer vocabulary read per-layer row 0.
const std::vector<std::uint32_t> kIds{3, 17, 42, 5, 9, 30, 11, 2, 47, 21, 50, 63, 8, 1, 33, 19, 60, 4, 12, 27};
inline std::vector<std::size_t> with_decode(std::size_t prompt, std::size_t decode) {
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

template <typename T>
inline std::string json_list(const std::vector<T>& v, bool quoted) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + (quoted ? fmt::format("\"{}\"", x) : fmt::format("{}", x));
    return "[" + out + "]";
}

inline std::string config_json(const Options& o = {}, const Dims& d = kDims) {
    return fmt::format(R"({{"text_config": {{"hidden_size": {}, "vocab_size": {}, "vocab_size_per_layer_input": {},
        "hidden_size_per_layer_input": {}, "num_hidden_layers": {}, "num_kv_shared_layers": {},
        "num_attention_heads": {}, "num_key_value_heads": {}, "head_dim": {}, "hidden_activation": "gelu_pytorch_tanh",
        "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "rope_local_base_freq": 10000.0, "rope_scaling": {},
        "max_position_embeddings": 64, "sliding_window": {}, "layer_types": {}, "final_logit_softcapping": 2.0,
        "intermediate_size": {}, "activation_sparsity_pattern": {},
        "altup_num_inputs": {}, "altup_active_idx": 0, "altup_coef_clip": {}, "altup_correct_scale": {},
        "laurel_rank": {}}},
        "vision_config": {}, "audio_config": {}, "audio_soft_tokens_per_image": 4}})",
                       d.hidden, d.vocab, d.vocab_per_layer, d.per_layer, d.layers, d.shared, d.heads, d.kv,
                       d.head_dim,
                       o.rope_factor ? fmt::format(R"({{"rope_type": "linear", "factor": {}}})", *o.rope_factor) : "null",
                       d.window, json_list(d.types, true), json_list(std::vector<std::size_t>(d.layers, d.inter), false),
                       json_list(d.sparsity, false), d.altup, o.coef_clip, o.correct_scale ? "true" : "false",
                       d.laurel, d.vision_config, d.audio_config);
}

inline TensorSpecs gemma3n_specs(const Dims& d = kDims) {
    const std::string g = "model.language_model.";
    TensorSpecs s{{g + "embed_tokens.weight", {d.vocab, d.hidden}},
                  {g + "embed_tokens_per_layer.weight", {d.vocab_per_layer, d.layers * d.per_layer}},
                  {g + "norm.weight", {d.hidden}},
                  {g + "per_layer_model_projection.weight", {d.layers * d.per_layer, d.hidden}},
                  {g + "per_layer_projection_norm.weight", {d.per_layer}}};
    for (std::size_t j = 0; j + 1 < d.altup; ++j) {
        s.push_back({fmt::format("{}altup_projections.{}.weight", g, j), {d.hidden, d.hidden}});
        s.push_back({fmt::format("{}altup_unembed_projections.{}.weight", g, j), {d.hidden, d.hidden}});
    }
    const std::size_t h = d.hidden, k = d.altup;
    for (std::size_t l = 0; l < d.layers; ++l) {
        const std::string p = fmt::format("{}layers.{}.", g, l);
        const TensorSpecs layer{
            {"self_attn.q_proj.weight", {d.heads * d.head_dim, h}},
            {"self_attn.k_proj.weight", {d.kv * d.head_dim, h}},
            {"self_attn.v_proj.weight", {d.kv * d.head_dim, h}},
            {"self_attn.o_proj.weight", {h, d.heads * d.head_dim}},
            {"self_attn.q_norm.weight", {d.head_dim}},
            {"self_attn.k_norm.weight", {d.head_dim}},
            // Present in some uploads; the values are normalised without it.
            {"self_attn.v_norm.weight", {d.head_dim}},
            {"mlp.gate_proj.weight", {d.inter, h}},
            {"mlp.up_proj.weight", {d.inter, h}},
            {"mlp.down_proj.weight", {h, d.inter}},
            {"input_layernorm.weight", {h}},
            {"post_attention_layernorm.weight", {h}},
            {"pre_feedforward_layernorm.weight", {h}},
            {"post_feedforward_layernorm.weight", {h}},
            {"altup.correct_output_scale", {h}},
            {"altup.correction_coefs.weight", {k, k}},
            {"altup.prediction_coefs.weight", {k * k, k}},
            {"altup.modality_router.weight", {k, h}},
            {"altup.router_norm.weight", {h}},
            {"laurel.linear_left.weight", {d.laurel, h}},
            {"laurel.linear_right.weight", {h, d.laurel}},
            {"laurel.post_laurel_norm.weight", {h}},
            {"per_layer_input_gate.weight", {d.per_layer, h}},
            {"per_layer_projection.weight", {h, d.per_layer}},
            {"post_per_layer_input_norm.weight", {h}},
        };
        for (const auto& [n, shape] : layer) s.push_back({p + n, shape});
    }
    for (auto& m : media_specs(d.hidden)) s.push_back(m);
    return s;
}

// Random weights; q/k norms and wide projections scaled so that scores and
// activations stay in a range where the reference's rounding does not dominate.
inline std::map<std::string, Tensor> gemma3n_tensors(std::uint64_t seed) {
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
inline TorchJob torch_job(const Checkpoint& ck, const Options& o) {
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
lg = hs @ (W('lm_head.weight') if has('lm_head.weight') else W(G + 'embed_tokens.weight')).T
o['logits'] = torch.tanh(lg / cap) * cap
)PY", kHidden, kHeads, kKv, kHeadDim, kPerLayer, kLayers, kAltup, kVocabPerLayer, kShared, kWindow, types,
                                    o.rope_factor.value_or(1.0), o.coef_clip, o.correct_scale ? "True" : "False")};
}

inline std::unique_ptr<Gemma3nModel> build(const std::string& cfg, const ShardedWeights& w, LoadingMetadata ctx = {},
                                    AttentionImplementation attention = AttentionImplementation::Eager) {
    static const VisionArchitecture small = small_architecture();
    return gemma3n_model_new(json::read<Gemma3nConfig>(cfg), w, std::move(ctx), attention, &small);
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n::testing
