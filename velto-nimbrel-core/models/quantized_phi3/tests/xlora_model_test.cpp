// The quantised Phi-3 with LoRA / X-LoRA adapters on its fused projections
// against a PyTorch model written here: each step recomputes the sequences
// with a scaling pass, the classifier and the adapted pass.

#include "velto-nimbrel-core/models/quantized_phi3/xlora_model.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/reduce.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_phi3 {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
namespace fs = std::filesystem;

constexpr std::uint32_t kLayers = 2, kHidden = 64, kFfn = 96, kHeads = 4, kKvHeads = 2, kVocab = 320;
constexpr std::size_t kRank = 4, kAdapters = 2, kSteps = 4;
const std::vector<std::vector<std::uint32_t>> kPrompt{{5, 270, 31, 300, 8}, {260, 12, 77, 3, 311}};

struct Fixture {
    fs::path gguf;
    std::map<std::string, Tensor> torch;
    xlora::LoraEntries entries;
    lora::Ordering ordering;
    std::map<std::string, Tensor, std::less<>> adapters;
    std::optional<lora::XLoraConfig> config;
};

Fixture make(bool xlora, std::uint64_t seed) {
    Fixture f;
    f.gguf = tiny_text_model::temp_file("xlora_phi3", fmt::format("m{}.gguf", seed));
    tiny_text_model::Options o;
    o.arch = "phi3";
    o.seed = seed;
    o.matrices = o.embedding = o.head = tensor::GgmlDType::F32;
    o.layers = kLayers;
    o.hidden = kHidden;
    o.ffn = kFfn;
    o.heads = kHeads;
    o.kv_heads = kKvHeads;
    o.vocab = kVocab;
    tiny_text_model::write(f.gguf, o);
    {
        auto files = gguf::open_gguf_shards({f.gguf});
        auto take = [&](const std::string& n) { f.torch[n] = files.content.tensor(n, tensor::Device::cpu()).dequantize(); };
        for (const char* n : {"token_embd.weight", "output_norm.weight", "output.weight"}) take(n);
        for (std::uint32_t l = 0; l < kLayers; ++l)
            for (const char* w : {"attn_qkv", "attn_output", "ffn_up", "ffn_down", "attn_norm", "ffn_norm"})
                take(fmt::format("blk.{}.{}.weight", l, w));
    }
    std::mt19937_64 g(seed + 100);
    const std::size_t hd = kHidden / kHeads, qkv = (kHeads + 2 * kKvHeads) * hd;
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> targets{{"self_attn.qkv_proj", kHidden, qkv},
                                                                              {"mlp.down_proj", kFfn, kHidden}};
    std::map<std::string, std::uint64_t> layers;
    for (std::uint32_t l = 0; l < kLayers; ++l)
        for (const auto& [module, in, out] : targets) {
            const std::string p = fmt::format("blk.{}.{}", l, module);
            layers.emplace(p, 3 - layers.size());
            for (std::size_t n = 1; n <= kAdapters; ++n) {
                f.adapters[fmt::format("{}.lora_A.{}.weight", p, n)] = tiny_text_model::normal(g, {kRank, in}, 0.12f);
                f.adapters[fmt::format("{}.lora_B.{}.weight", p, n)] = tiny_text_model::normal(g, {out, kRank}, 0.3f);
            }
        }
    f.ordering.layers = layers;
    for (std::size_t n = 1; n <= kAdapters; ++n) {
        lora::LoraConfig c;
        c.r = kRank;
        c.lora_alpha = 2.0 * n;
        c.target_modules = {"qkv_proj", "down_proj"};
        f.entries.push_back({{std::to_string(n), fmt::format("a{}", n)}, c});
    }
    if (xlora) {
        lora::XLoraConfig c;
        c.hidden_size = kHidden;
        c.layerwise_scalings = true;
        c.scaling_pass_value = 0.5;
        c.global_scaling_weight = 0.8;
        f.adapters["last.weight"] = tiny_text_model::normal(g, {kAdapters * layers.size(), kHidden}, 1.f);
        f.adapters["last.bias"] = tiny_text_model::normal(g, {kAdapters * layers.size()}, 0.5f);
        f.config = c;
    }
    for (const auto& [k, v] : f.adapters) f.torch["ad." + k] = v;
    return f;
}

xlora::AdapterWeights weights(const Fixture& f) {
    return {&f.entries,
            velto_nimbrel_quant::ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(f.adapters),
                                                DType::F32, tensor::Device::cpu()),
            &f.ordering, f.config, std::nullopt};
}

XLoraQuantizedPhi3 build(const Fixture& f) {
    auto files = gguf::open_gguf_shards({f.gguf});
    return xlora_quantized_phi3_new(
        {files.content, tensor::Device::cpu(), nullptr, AttentionImplementation::Eager, DType::F32}, weights(f));
}

std::string body(const Fixture& f, bool xlora, std::size_t n) {
    std::string idx;
    for (const auto& [k, v] : *f.ordering.layers) idx += fmt::format("'{}': {}, ", k, v);
    return fmt::format(R"PY(
L, NH, KV, H, NA, I = {}, {}, {}, {}, {}, {}
D = H // NH
IDX = {{{}}}
XLORA, PASS, GSW, STEPS, PFX = {}, 0.5, 0.8, {}, 'c{}.'
SCALE = [(a + 1) * 2.0 / 4 for a in range(NA)]
W = lambda n: i[PFX + n]
def rms(x, w): return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w
def rope(x):
    s = x.shape[1]
    inv = 10000.0 ** (-2.0 * torch.arange(D // 2, dtype=torch.float64) / D)
    ang = torch.arange(s, dtype=torch.float64)[:, None] * inv[None, :]
    c, sn = torch.cos(ang).float()[None, :, None, :], torch.sin(ang).float()[None, :, None, :]
    x0, x1 = x[..., :D // 2], x[..., D // 2:]
    return torch.cat([x0 * c - x1 * sn, x0 * sn + x1 * c], -1)
def proj(x, w, prefix, sc, gsw, pv):
    y = x @ W(w).T
    if prefix not in IDX or (pv is not None and pv == 0.0): return y
    for a in range(NA):
        A, B = W(f'ad.{{prefix}}.lora_A.{{a + 1}}.weight'), W(f'ad.{{prefix}}.lora_B.{{a + 1}}.weight')
        s = sc[:, :, IDX[prefix], a:a + 1] if sc is not None else 1.0
        y = y + ((x * s) @ A.T @ B.T) * SCALE[a] * gsw
    return y
def model(ids, sc, gsw, pv):
    b, s = ids.shape
    x = W('token_embd.weight')[ids]
    mask = torch.full((s, s), float('-inf')).triu(1)
    for l in range(L):
        p = f'blk.{{l}}.'
        h = rms(x, W(p + 'attn_norm.weight'))
        qkv = proj(h, p + 'attn_qkv.weight', p + 'self_attn.qkv_proj', sc, gsw, pv)
        q = qkv[..., :NH * D].reshape(b, s, NH, D)
        k = qkv[..., NH * D:(NH + KV) * D].reshape(b, s, KV, D)
        v = qkv[..., (NH + KV) * D:].reshape(b, s, KV, D)
        q, k, v = rope(q).transpose(1, 2), rope(k).transpose(1, 2), v.transpose(1, 2)
        k, v = k.repeat_interleave(NH // KV, 1), v.repeat_interleave(NH // KV, 1)
        att = (torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(D) + mask, -1) @ v).transpose(1, 2).reshape(b, s, H)
        x = x + proj(att, p + 'attn_output.weight', p + 'self_attn.o_proj', sc, gsw, pv)
        u = proj(rms(x, W(p + 'ffn_norm.weight')), p + 'ffn_up.weight', p + 'mlp.gate_up_proj', sc, gsw, pv)
        x = x + proj(F.silu(u[..., :I]) * u[..., I:], p + 'ffn_down.weight', p + 'mlp.down_proj', sc, gsw, pv)
    return rms(x, W('output_norm.weight'))
def classify(h):
    b, s, _ = h.shape
    z = (h @ W('ad.last.weight').T + W('ad.last.bias')).reshape(b, s, len(IDX), NA)
    return torch.softmax(z, -1)
ids = i['prompt'].long()
logits = []
for step in range(STEPS):
    if XLORA:
        sc = classify(model(ids, torch.full((ids.shape[0], ids.shape[1], len(IDX), NA), PASS), GSW, PASS))
        h = model(ids, sc, GSW, None)
    else:
        h = model(ids, None, 1.0, None)
    out = h[:, -1] @ W('output.weight').T
    logits.append(out)
    ids = torch.cat([ids, out.argmax(-1)[:, None]], 1)
o[f'logits{{PFX}}'] = torch.stack(logits)
)PY",
                       kLayers, kHeads, kKvHeads, kHidden, kAdapters, kFfn, idx, xlora ? "True" : "False", kSteps, n);
}

Tensor run(XLoraQuantizedPhi3& m) {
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
        const Tensor logits = xlora_quantized_phi3_forward(m, ids, full, std::vector<std::size_t>(b, done),
                                                           std::vector<std::size_t>(b, 0), false, std::nullopt,
                                                           std::vector<std::pair<std::size_t, std::size_t>>(b, {len - done - 1, 1}));
        const Tensor last = logits.reshape(Shape{b, kVocab});
        out.push_back(last);
        const auto next = tensor::argmax(last, 1).to_vec<std::uint32_t>();
        for (std::size_t r = 0; r < b; ++r) seqs[r].push_back(next[r]);
        done = len;
    }
    return tensor::stack(out, 0);
}

TEST(XLoraQuantizedPhi3, StepsMatchTorchTwoPassReference) {
    if (!testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const std::vector<std::pair<const char*, bool>> cases{{"x-lora", true}, {"lora merged at load", false}};
    std::vector<Fixture> fixtures;
    std::map<std::string, Tensor> inputs;
    std::vector<float> prompt;
    for (const auto& s : kPrompt)
        for (auto t : s) prompt.push_back(static_cast<float>(t));
    inputs["prompt"] = tensor::from_vector(prompt, Shape{kPrompt.size(), kPrompt[0].size()});
    std::string script = "import math\n";
    for (std::size_t n = 0; n < cases.size(); ++n) {
        fixtures.push_back(make(cases[n].second, n + 1));
        for (const auto& [k, v] : fixtures.back().torch) inputs[fmt::format("c{}.{}", n, k)] = v;
        script += body(fixtures.back(), cases[n].second, n);
    }
    const auto ref = testing::run_torch(inputs, script);
    ASSERT_TRUE(ref);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].first);
        const Tensor& want = ref->at(fmt::format("logitsc{}.", n));
        XLoraQuantizedPhi3 m = build(fixtures[n]);
        EXPECT_EQ(m.classifier.has_value(), cases[n].second);
        EXPECT_EQ(m.layers[0].attn_qkv.merged(), !cases[n].second);
        EXPECT_FALSE(m.layers[0].gate_up.has_adapters());
        const Tensor got = run(m);
        const auto diff = tensor::abs(got - want).contiguous().to_vec<float>();
        const auto mag = tensor::abs(want).contiguous().to_vec<float>();
        EXPECT_LE(*std::max_element(diff.begin(), diff.end()), 1e-4f * *std::max_element(mag.begin(), mag.end()));
        EXPECT_EQ(tensor::argmax(got, 2).to_vec<std::uint32_t>(), tensor::argmax(want, 2).to_vec<std::uint32_t>());
    }
}

TEST(XLoraQuantizedPhi3, OrderingNamesItsProjections) {
    Fixture f = make(true, 7);
    (*f.ordering.layers)["blk.0.self_attn.q_proj"] = 9;
    try {
        build(f);
        ADD_FAILURE() << "built";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Got a layer name `blk.0.self_attn.q_proj` in the ordering, expected it to end with one of "
                  "[\"self_attn.qkv_proj\", \"self_attn.o_proj\", \"mlp.gate_up_proj\", \"mlp.down_proj\", \"lm_head\"]");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_phi3
