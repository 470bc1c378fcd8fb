#pragma once
// A tiny Phi-3 with two LoRA adapters on o_proj and gate_up_proj (and an
// X-LoRA classifier), the PyTorch transcription of its adapted steps, and the
// step schedule both the model and its loaded form are run on.

#include "velto-nimbrel-core/models/phi3/xlora_model.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace velto_nimbrel_core::models::phi3::xlora_fixture {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

constexpr std::size_t kLayers = 2, kHidden = 32, kInter = 48, kHeads = 4, kKv = 2, kVocab = 40, kRank = 3;
constexpr std::size_t kHeadDim = kHidden / kHeads, kSteps = 4;
const std::vector<std::vector<std::uint32_t>> kPrompt{{5, 27, 31, 3, 8}, {26, 12, 7, 33, 1}};

inline Tensor normal(std::mt19937_64& g, std::vector<std::size_t> dims, float std) {
    std::normal_distribution<float> d(0.f, std);
    std::size_t n = 1;
    for (auto x : dims) n *= x;
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return tensor::from_vector(v, Shape(dims));
}

const std::string kConfig = fmt::format(
    R"({{"architectures": ["Phi3ForCausalLM"], "vocab_size": {}, "hidden_act": "silu", "hidden_size": {},
    "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
    "rms_norm_eps": 1e-05, "rope_theta": 10000.0, "bos_token_id": 1, "eos_token_id": 2,
    "max_position_embeddings": 64, "original_max_position_embeddings": 64, "tie_word_embeddings": false}})",
    kVocab, kHidden, kInter, kLayers, kHeads, kKv);

struct Fixture {
    std::map<std::string, Tensor, std::less<>> tensors;  // base, adapters and classifier in one reader
    xlora::LoraEntries entries;
    lora::Ordering ordering;
    std::optional<lora::XLoraConfig> config;
};

inline Fixture make(bool xlora, std::uint64_t seed) {
    Fixture f;
    std::mt19937_64 g(seed);
    auto& t = f.tensors;
    t["model.embed_tokens.weight"] = normal(g, {kVocab, kHidden}, 1.f);
    t["model.norm.weight"] = normal(g, {kHidden}, 0.1f) + 1.0;
    t["lm_head.weight"] = normal(g, {kVocab, kHidden}, 0.2f);
    std::map<std::string, std::uint64_t> layers;
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        const std::size_t qkv = (kHeads + 2 * kKv) * kHeadDim;
        t[p + "self_attn.qkv_proj.weight"] = normal(g, {qkv, kHidden}, 0.3f);
        t[p + "self_attn.o_proj.weight"] = normal(g, {kHidden, kHidden}, 0.2f);
        t[p + "mlp.gate_up_proj.weight"] = normal(g, {2 * kInter, kHidden}, 0.2f);
        t[p + "mlp.down_proj.weight"] = normal(g, {kHidden, kInter}, 0.2f);
        t[p + "input_layernorm.weight"] = normal(g, {kHidden}, 0.1f) + 1.0;
        t[p + "post_attention_layernorm.weight"] = normal(g, {kHidden}, 0.1f) + 1.0;
        for (const auto& [m, in, out] : {std::tuple{"self_attn.o_proj", kHidden, kHidden},
                                         std::tuple{"mlp.gate_up_proj", kHidden, 2 * kInter}}) {
            const std::string prefix = p + m;
            layers.emplace(prefix, 3 - layers.size());
            for (std::size_t n = 1; n <= 2; ++n) {
                t[fmt::format("{}.lora_A.{}.weight", prefix, n)] = normal(g, {kRank, in}, 0.3f);
                t[fmt::format("{}.lora_B.{}.weight", prefix, n)] = normal(g, {out, kRank}, 0.3f);
            }
        }
    }
    f.ordering.layers = layers;
    for (std::size_t n = 1; n <= 2; ++n) {
        lora::LoraConfig c;
        c.r = kRank;
        c.lora_alpha = 3.0 * n;
        c.target_modules = {"o_proj", "gate_up_proj"};
        f.entries.push_back({{std::to_string(n), fmt::format("a{}", n)}, c});
    }
    if (xlora) {
        lora::XLoraConfig c;
        c.hidden_size = kHidden;
        c.layerwise_scalings = true;
        c.scaling_pass_value = 0.5;
        c.global_scaling_weight = 0.8;
        t["last.weight"] = normal(g, {2 * layers.size(), kHidden}, 1.f);
        t["last.bias"] = normal(g, {2 * layers.size()}, 0.5f);
        f.config = c;
    }
    return f;
}

inline std::string body(const Fixture& f, bool xlora, std::size_t n) {
    std::string idx;
    for (const auto& [k, v] : *f.ordering.layers) idx += fmt::format("'{}': {}, ", k, v);
    return fmt::format(R"PY(
L, NH, KV, H, I, D, NA = {}, {}, {}, {}, {}, {}, 2
IDX = {{{}}}
XLORA, PASS, GSW, STEPS, PFX = {}, 0.5, 0.8, {}, 'c{}.'
SCALE = [(a + 1) * 3.0 / {} for a in range(NA)]
W = lambda n: i[PFX + n]
def rms(x, w): return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w
def rope(x):
    s = x.shape[1]
    inv = 10000.0 ** (-torch.arange(0, D, 2, dtype=torch.float64) / D)
    ang = torch.arange(s, dtype=torch.float64)[:, None] * inv[None, :]
    c, sn = torch.cos(ang).float()[None, :, None, :], torch.sin(ang).float()[None, :, None, :]
    x0, x1 = x[..., :D // 2], x[..., D // 2:]
    return torch.cat([x0 * c - x1 * sn, x0 * sn + x1 * c], -1)
def proj(x, prefix, sc, gsw, pv):
    y = x @ W(prefix + '.weight').T
    if prefix not in IDX or (pv is not None and pv == 0.0): return y
    for a in range(NA):
        s = sc[:, :, IDX[prefix], a:a + 1] if sc is not None else 1.0
        y = y + ((x * s) @ W(f'{{prefix}}.lora_A.{{a + 1}}.weight').T @ W(f'{{prefix}}.lora_B.{{a + 1}}.weight').T) * SCALE[a] * gsw
    return y
def model(ids, sc, gsw, pv):
    b, s = ids.shape
    x = W('model.embed_tokens.weight')[ids]
    mask = torch.full((s, s), float('-inf')).triu(1)
    for l in range(L):
        p = f'model.layers.{{l}}.'
        qkv = proj(rms(x, W(p + 'input_layernorm.weight')), p + 'self_attn.qkv_proj', sc, gsw, pv)
        q = qkv[..., :NH * D].reshape(b, s, NH, D)
        k = qkv[..., NH * D:(NH + KV) * D].reshape(b, s, KV, D)
        v = qkv[..., (NH + KV) * D:].reshape(b, s, KV, D)
        q, k, v = rope(q).transpose(1, 2), rope(k).transpose(1, 2), v.transpose(1, 2)
        k, v = k.repeat_interleave(NH // KV, 1), v.repeat_interleave(NH // KV, 1)
        att = (torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(D) + mask, -1) @ v).transpose(1, 2).reshape(b, s, H)
        x = x + proj(att, p + 'self_attn.o_proj', sc, gsw, pv)
        u = proj(rms(x, W(p + 'post_attention_layernorm.weight')), p + 'mlp.gate_up_proj', sc, gsw, pv)
        x = x + proj(F.silu(u[..., :I]) * u[..., I:], p + 'mlp.down_proj', sc, gsw, pv)
    return rms(x, W('model.norm.weight'))
ids = i['prompt'].long()
logits = []
for step in range(STEPS):
    if XLORA:
        h0 = model(ids, torch.full((ids.shape[0], ids.shape[1], len(IDX), NA), PASS), GSW, PASS)
        z = (h0 @ W('last.weight').T + W('last.bias')).reshape(h0.shape[0], h0.shape[1], len(IDX), NA)
        h = model(ids, torch.softmax(z, -1), GSW, None)
    else:
        h = model(ids, None, 1.0, None)
    out = h[:, -1] @ W('lm_head.weight').T
    logits.append(out)
    ids = torch.cat([ids, out.argmax(-1)[:, None]], 1)
o[f'logits{{PFX}}'] = torch.stack(logits)
)PY",
                       kLayers, kHeads, kKv, kHidden, kInter, kHeadDim, idx, xlora ? "True" : "False", kSteps, n,
                       kRank);
}

inline Tensor run(XLoraPhi3Model& m, bool full_sequence_mode) {
    const std::size_t b = kPrompt.size();
    auto seqs = kPrompt;
    std::vector<Tensor> out;
    std::size_t done = 0;
    for (std::size_t step = 0; step < kSteps; ++step) {
        const std::size_t len = seqs[0].size();
        std::vector<std::uint32_t> flat, all;
        for (const auto& s : seqs) {
            flat.insert(flat.end(), s.begin() + done, s.end());
            all.insert(all.end(), s.begin(), s.end());
        }
        const Tensor ids = tensor::from_vector(flat, Shape{b, len - done});
        const Tensor full = tensor::from_vector(all, Shape{b, len});
        std::vector<std::size_t> positions;
        for (std::size_t r = 0; r < b; ++r)
            for (std::size_t p = done; p < len; ++p) positions.push_back(p);
        const std::size_t last = full_sequence_mode ? len - 1 : len - done - 1;
        const Tensor logits = m.adapter_scaled_forward(ids, full, std::vector<std::size_t>(b, done),
                                                       std::vector<std::size_t>(b, 0), full_sequence_mode, std::nullopt,
                                                       std::vector<std::pair<std::size_t, std::size_t>>(b, {last, 1}),
                                                       positions, {}, {});
        const Tensor row = logits.reshape(Shape{b, kVocab});
        out.push_back(row);
        const auto next = tensor::argmax(row, 1).to_vec<std::uint32_t>();
        for (std::size_t r = 0; r < b; ++r) seqs[r].push_back(next[r]);
        done = len;
    }
    return tensor::stack(out, 0);
}

}  // namespace velto_nimbrel_core::models::phi3::xlora_fixture
