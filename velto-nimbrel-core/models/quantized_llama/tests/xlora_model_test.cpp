// The quantised Llama with LoRA / X-LoRA adapters against a PyTorch model
// written here: every step recomputes the whole sequences, runs the scaling
// pass with the placeholder scalings, the classifier, then the adapted pass.

#include "velto-nimbrel-core/models/quantized_llama/xlora_model.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/reduce.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_llama {
namespace {

using tensor::DType;
using tensor::GgmlDType;
using tensor::Shape;
using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;
namespace fs = std::filesystem;

constexpr std::uint32_t kLayers = 2, kHidden = 64, kFfn = 128, kHeads = 4, kKvHeads = 2, kVocab = 320;
constexpr std::size_t kClassifierWidth = 16;

struct Adapters {
    std::set<std::string> targets{"q_proj", "v_proj", "down_proj"};
    std::vector<std::size_t> ranks{4, 2};
    std::vector<double> alphas{8, 2};
    bool xlora = true;
    bool layerwise = true;
    double scaling_pass_value = 0;
    double global_scaling_weight = 1;
    double temperature = 1;
    std::optional<std::uint64_t> top_k = std::nullopt;
    bool preload = false;
};

struct Fixture {
    fs::path gguf;
    std::map<std::string, Tensor> torch_inputs;  // dequantised model, adapters, classifier
    xlora::LoraEntries entries;
    lora::Ordering ordering;
    std::map<std::string, Tensor, std::less<>> adapter_tensors;
    std::optional<lora::XLoraConfig> config;
    std::map<std::string, std::size_t> layer_index;
};

std::string module_path(const std::string& target) {
    return target == "down_proj" || target == "gate_proj" || target == "up_proj" ? "mlp." + target
                                                                                : "self_attn." + target;
}

// Shapes (in, out) of a Llama projection.
std::pair<std::size_t, std::size_t> proj_shape(const std::string& target) {
    const std::size_t hd = kHidden / kHeads, kv = kKvHeads * hd;
    if (target == "q_proj" || target == "o_proj") return {kHidden, kHidden};
    if (target == "k_proj" || target == "v_proj") return {kHidden, kv};
    if (target == "down_proj") return {kFfn, kHidden};
    if (target == "lm_head") return {kHidden, kVocab};
    return {kHidden, kFfn};
}

// With `experts` of 2 or more the layers hold packed experts, two of them used per token.
Fixture make_fixture(const Adapters& a, GgmlDType matrices, std::uint64_t seed, std::uint32_t experts = 0) {
    Fixture f;
    f.gguf = tiny_text_model::temp_file("xlora_llama", fmt::format("m{}_{}.gguf", seed, static_cast<int>(matrices)));
    tiny_text_model::Options o;
    o.seed = seed;
    o.matrices = matrices;
    o.embedding = GgmlDType::F32;
    o.head = matrices;
    o.layers = kLayers;
    o.hidden = kHidden;
    o.ffn = kFfn;
    o.heads = kHeads;
    o.kv_heads = kKvHeads;
    o.vocab = kVocab;
    o.experts = experts;
    o.experts_used = experts ? 2 : 0;
    tiny_text_model::write(f.gguf, o);
    {
        auto files = gguf::open_gguf_shards({f.gguf});
        auto take = [&](const std::string& n) {
            f.torch_inputs[n] = files.content.tensor(n, tensor::Device::cpu()).dequantize();
        };
        take("token_embd.weight");
        take("output_norm.weight");
        take("output.weight");
        for (std::uint32_t l = 0; l < kLayers; ++l) {
            for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output", "attn_norm", "ffn_norm"})
                take(fmt::format("blk.{}.{}.weight", l, w));
            const std::vector<const char*> ffn = experts >= 2 ? std::vector{"ffn_gate_inp", "ffn_gate_exps",
                                                                            "ffn_up_exps", "ffn_down_exps"}
                                                              : std::vector{"ffn_gate", "ffn_up", "ffn_down"};
            for (const char* w : ffn) take(fmt::format("blk.{}.{}.weight", l, w));
        }
    }
    std::mt19937_64 g(seed * 7 + 3);
    // Layer indices in an order unlike the build order, so a wrong lookup shows.
    std::vector<std::string> prefixes;
    for (std::uint32_t l = 0; l < kLayers; ++l)
        for (const auto& t : a.targets)
            if (t != "lm_head") prefixes.push_back(fmt::format("model.layers.{}.{}", l, module_path(t)));
    if (a.targets.count("lm_head")) prefixes.push_back("lm_head");
    std::map<std::string, std::uint64_t> layers;
    for (std::size_t n = 0; n < prefixes.size(); ++n) layers[prefixes[n]] = prefixes.size() - 1 - n;
    f.ordering.layers = layers;
    f.ordering.base_model_id = "base";
    for (const auto& [k, v] : layers) f.layer_index[k] = v;
    for (std::size_t n = 0; n < a.ranks.size(); ++n) {
        lora::LoraConfig c;
        c.r = a.ranks[n];
        c.lora_alpha = a.alphas[n];
        c.target_modules = a.targets;
        f.entries.push_back({{std::to_string(n + 1), fmt::format("adapter_{}", n)}, c});
        for (const auto& p : prefixes) {
            const std::string t = p.substr(p.rfind('.') + 1);
            const auto [in, out] = proj_shape(t);
            const std::string stem = p + ".lora_{}." + std::to_string(n + 1) + ".weight";
            f.adapter_tensors[fmt::format(fmt::runtime(stem), "A")] =
                tiny_text_model::normal(g, {a.ranks[n], in}, 1.f / std::sqrt(static_cast<float>(in)));
            f.adapter_tensors[fmt::format(fmt::runtime(stem), "B")] = tiny_text_model::normal(g, {out, a.ranks[n]}, 0.3f);
        }
    }
    if (a.xlora) {
        lora::XLoraConfig c;
        c.hidden_size = kHidden;
        c.xlora_depth = 2;
        c.xlora_size = kClassifierWidth;
        c.enable_relu_and_dropout = true;
        c.xlora_dropout_p = 0;
        c.layerwise_scalings = a.layerwise;
        c.scaling_pass_value = a.scaling_pass_value;
        c.global_scaling_weight = a.global_scaling_weight;
        c.softmax_temperature = a.temperature;
        c.top_k_lora = a.top_k;
        const std::size_t n_out = a.layerwise ? a.ranks.size() * prefixes.size() : a.ranks.size();
        f.adapter_tensors["inner.0.weight"] = tiny_text_model::normal(g, {kClassifierWidth, kHidden}, 0.5f);
        f.adapter_tensors["inner.0.bias"] = tiny_text_model::normal(g, {kClassifierWidth}, 0.5f);
        f.adapter_tensors["last.weight"] = tiny_text_model::normal(g, {n_out, kClassifierWidth}, 1.f);
        f.adapter_tensors["last.bias"] = tiny_text_model::normal(g, {n_out}, 0.5f);
        f.config = c;
    }
    for (const auto& [k, v] : f.adapter_tensors) f.torch_inputs["ad." + k] = v;
    return f;
}

ShardedWeights reader(std::map<std::string, Tensor, std::less<>> tensors) {
    return ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::move(tensors)), DType::F32,
                          tensor::Device::cpu());
}

xlora::AdapterWeights adapter_weights(const Fixture& f) {
    return {&f.entries, reader(f.adapter_tensors), &f.ordering, f.config, std::nullopt};
}

XLoraQuantizedLlama build(const Fixture& f, const xlora::AdapterWeights& w) {
    auto files = gguf::open_gguf_shards({f.gguf});
    return xlora_quantized_llama_new_gguf(
        {files.content, tensor::Device::cpu(), nullptr, AttentionImplementation::Eager, DType::F32}, w);
}

// The reference: o['logits'] [steps, batch, vocab] of greedy decoding from `prompt`.
std::string torch_body(const Fixture& f, const Adapters& a, std::size_t steps, std::size_t n, std::uint32_t experts) {
    std::string table;
    for (const auto& [k, v] : f.layer_index) table += fmt::format("'{}': {}, ", k, v);
    std::string scales;
    for (std::size_t n = 0; n < a.ranks.size(); ++n)
        scales += fmt::format("{}, ", a.ranks[n] ? a.alphas[n] / a.ranks[n] : 1.0);
    return fmt::format(R"PY(
L, NH, KV, H, V, NA, E = {}, {}, {}, {}, {}, {}, {}
D = H // NH
IDX = {{{}}}
SCALE = [{}]
XLORA, LAYERWISE, PASS, GSW, TEMP, TOPK, STEPS = {}, {}, {}, {}, {}, {}, {}
eps = 1e-5
PFX = 'c{}.'
W = lambda n: i[PFX + n]
def rms(x, w): return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w
def rope(x):
    s = x.shape[1]
    inv = 10000.0 ** (-2.0 * torch.arange(D // 2, dtype=torch.float64) / D)
    ang = torch.arange(s, dtype=torch.float64)[:, None] * inv[None, :]
    c, sn = torch.cos(ang).float()[None, :, None, :], torch.sin(ang).float()[None, :, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = x0 * c - x1 * sn
    out[..., 1::2] = x0 * sn + x1 * c
    return out
def proj(x, w, prefix, sc, gsw, pv):
    y = x @ W(w).T
    if prefix not in IDX or (pv is not None and pv == 0.0): return y
    l = IDX[prefix]
    for a in range(NA):
        A, B = W(f'ad.{{prefix}}.lora_A.{{a + 1}}.weight'), W(f'ad.{{prefix}}.lora_B.{{a + 1}}.weight')
        s = sc[:, :, l, a:a + 1] if sc is not None else 1.0
        y = y + ((x * s) @ A.T @ B.T) * SCALE[a] * gsw
    return y
def model(ids, sc, gsw, pv):
    b, s = ids.shape
    x = W('token_embd.weight')[ids]
    mask = torch.full((s, s), float('-inf')).triu(1)
    for l in range(L):
        p, m = f'blk.{{l}}.', f'model.layers.{{l}}.'
        h = rms(x, W(p + 'attn_norm.weight'))
        q = proj(h, p + 'attn_q.weight', m + 'self_attn.q_proj', sc, gsw, pv).reshape(b, s, NH, D)
        k = proj(h, p + 'attn_k.weight', m + 'self_attn.k_proj', sc, gsw, pv).reshape(b, s, KV, D)
        v = proj(h, p + 'attn_v.weight', m + 'self_attn.v_proj', sc, gsw, pv).reshape(b, s, KV, D)
        q, k = rope(q).transpose(1, 2), rope(k).transpose(1, 2)
        v = v.transpose(1, 2)
        k, v = k.repeat_interleave(NH // KV, 1), v.repeat_interleave(NH // KV, 1)
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(D) + mask, -1) @ v
        att = att.transpose(1, 2).reshape(b, s, H)
        x = x + proj(att, p + 'attn_output.weight', m + 'self_attn.o_proj', sc, gsw, pv)
        h = rms(x, W(p + 'ffn_norm.weight'))
        if E >= 2:
            # Top two of the softmax router weights, renormalised; the experts carry no adapters.
            r = torch.softmax(h @ W(p + 'ffn_gate_inp.weight').T, -1)
            top, sel = r.topk(2, -1)
            top = top / top.sum(-1, keepdim=True)
            ff = torch.zeros_like(h)
            for e in range(E):
                y = (F.silu(h @ W(p + 'ffn_gate_exps.weight')[e].T) * (h @ W(p + 'ffn_up_exps.weight')[e].T)) \
                    @ W(p + 'ffn_down_exps.weight')[e].T
                ff = ff + y * (top * (sel == e)).sum(-1, keepdim=True)
            x = x + ff
            continue
        g = proj(h, p + 'ffn_gate.weight', m + 'mlp.gate_proj', sc, gsw, pv)
        u = proj(h, p + 'ffn_up.weight', m + 'mlp.up_proj', sc, gsw, pv)
        x = x + proj(F.silu(g) * u, p + 'ffn_down.weight', m + 'mlp.down_proj', sc, gsw, pv)
    return rms(x, W('output_norm.weight'))
def classify(h):
    b, s, _ = h.shape
    z = torch.relu(h @ W('ad.inner.0.weight').T + W('ad.inner.0.bias'))
    z = z @ W('ad.last.weight').T + W('ad.last.bias')
    NL = len(IDX)
    z = z.reshape(b, s, NL, NA) if LAYERWISE else z[:, :, None, :].expand(b, s, NL, NA)
    z = torch.softmax(z / TEMP, -1)
    if TOPK is not None:
        keep = z.argsort(-1, descending=True)[..., :TOPK]
        z = torch.zeros_like(z).scatter(-1, keep, z.gather(-1, keep))
    return z
ids = i['prompt'].long()
logits = []
for step in range(STEPS):
    if XLORA:
        dummy = torch.full((ids.shape[0], ids.shape[1], len(IDX), NA), float(PASS))
        sc = classify(model(ids, dummy, GSW, PASS))
        h = model(ids, sc, GSW, None)
    else:
        h = model(ids, None, 1.0, None)
    out = h[:, -1] @ W('output.weight').T
    logits.append(out)
    ids = torch.cat([ids, out.argmax(-1)[:, None]], 1)
o[f'logits{}'] = torch.stack(logits)
)PY",
                       kLayers, kHeads, kKvHeads, kHidden, kVocab, a.ranks.size(), experts, table, scales,
                       a.xlora ? "True" : "False", a.layerwise ? "True" : "False", a.scaling_pass_value,
                       a.global_scaling_weight, a.temperature, a.top_k ? std::to_string(*a.top_k) : "None", steps, n, n);
}

// Greedy steps through the model: one prompt step then single tokens, or (no_kv_cache) the whole
// sequences every step. Returns the logits [steps, batch, vocab].
Tensor run_steps(XLoraQuantizedLlama& m, const std::vector<std::vector<std::uint32_t>>& prompt, std::size_t steps,
                 bool no_kv_cache, const std::optional<xlora::FreezeState>& freeze = std::nullopt) {
    const std::size_t b = prompt.size();
    std::vector<std::vector<std::uint32_t>> seqs = prompt;
    std::vector<Tensor> out;
    std::size_t done = 0;  // positions already cached
    for (std::size_t step = 0; step < steps; ++step) {
        const std::size_t len = seqs[0].size();
        auto ids_of = [&](std::size_t from) {
            std::vector<std::uint32_t> flat;
            for (const auto& s : seqs) flat.insert(flat.end(), s.begin() + from, s.end());
            return tensor::from_vector(flat, Shape{b, len - from});
        };
        const Tensor full = ids_of(0);
        const Tensor ids = ids_of(done);
        std::vector<std::size_t> offsets(b, done), zero(b, 0);
        std::vector<std::pair<std::size_t, std::size_t>> ctx(b, {no_kv_cache ? len - 1 : len - done - 1, 1});
        const Tensor logits = xlora_quantized_llama_forward(m, ids, full, offsets, zero, no_kv_cache, freeze, ctx);
        const Tensor last = logits.reshape(Shape{b, kVocab});
        out.push_back(last);
        const std::vector<std::uint32_t> next = tensor::argmax(last, 1).to_vec<std::uint32_t>();
        for (std::size_t r = 0; r < b; ++r) seqs[r].push_back(next[r]);
        done = len;
    }
    return tensor::stack(out, 0);
}

float max_abs(const Tensor& t) {
    const std::vector<float> v = tensor::abs(t).contiguous().to_vec<float>();
    return *std::max_element(v.begin(), v.end());
}

const std::vector<std::vector<std::uint32_t>> kPrompt{{5, 270, 31, 300, 8, 99}, {260, 12, 77, 3, 311, 140}};
constexpr std::size_t kSteps = 5;

TEST(XLoraQuantizedLlama, StepsMatchTorchTwoPassReference) {
    if (!testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Adapters adapters;
        GgmlDType matrices;
        bool no_kv_cache;
        float tolerance;  // of the logits' largest magnitude
        std::size_t steps = kSteps;
        std::uint32_t experts = 0;  // packed
    };
    const Case cases[] = {
        {"x-lora, base-only scaling pass", {}, GgmlDType::F32, false, 1e-4f},
        {"x-lora, scaling pass 0.5, weight 0.7, temperature 2",
         {.scaling_pass_value = 0.5, .global_scaling_weight = 0.7, .temperature = 2}, GgmlDType::F32, false, 1e-4f},
        {"x-lora without kv cache", {.scaling_pass_value = 0.5, .global_scaling_weight = 0.7}, GgmlDType::F32, true,
         1e-4f},
        {"x-lora, shared scalings, top 1", {.layerwise = false, .top_k = 1}, GgmlDType::F32, false, 1e-4f},
        // Quantised activations part near-tied greedy choices after a few tokens: two steps only.
        {"x-lora over q8_0", {.scaling_pass_value = 0.5}, GgmlDType::Q8_0, false, 3e-2f, 2},
        {"lora merged at load", {.xlora = false}, GgmlDType::F32, false, 1e-4f},
        // Packed experts are stored quantised; the projections around them are adapted.
        {"x-lora over packed q8_0 experts", {.targets = {"q_proj", "v_proj"}, .scaling_pass_value = 0.5},
         GgmlDType::Q8_0, false, 3e-2f, 2, 4},
    };
    // One PyTorch run for every case.
    std::vector<Fixture> fixtures;
    std::map<std::string, Tensor> inputs;
    std::vector<float> prompt;
    for (const auto& s : kPrompt)
        for (auto t : s) prompt.push_back(static_cast<float>(t));
    inputs["prompt"] = tensor::from_vector(prompt, Shape{kPrompt.size(), kPrompt[0].size()});
    std::string body = "import math\n";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        fixtures.push_back(make_fixture(cases[n].adapters, cases[n].matrices, n + 1, cases[n].experts));
        for (const auto& [k, v] : fixtures.back().torch_inputs) inputs[fmt::format("c{}.{}", n, k)] = v;
        body += torch_body(fixtures.back(), cases[n].adapters, cases[n].steps, n, cases[n].experts);
    }
    const auto ref = testing::run_torch(inputs, body);
    ASSERT_TRUE(ref);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        const Fixture& f = fixtures[n];
        SCOPED_TRACE(c.name);
        const Tensor& want = ref->at(fmt::format("logits{}", n));
        XLoraQuantizedLlama m = build(f, adapter_weights(f));
        EXPECT_EQ(m.classifier.has_value(), c.adapters.xlora);
        if (m.classifier) {
            EXPECT_EQ(m.classifier->n_lora_layers(), f.layer_index.size());
        }
        ASSERT_EQ(m.layers[0].experts.size(), c.experts);
        const Tensor got = run_steps(m, kPrompt, c.steps, c.no_kv_cache);
        EXPECT_LE(max_abs(got - want), c.tolerance * max_abs(want));
        EXPECT_EQ(tensor::argmax(got, 2).to_vec<std::uint32_t>(), tensor::argmax(want, 2).to_vec<std::uint32_t>());
    }
}

TEST(XLoraQuantizedLlama, LayersAdaptMergeAndKeepCachesAsAsked) {
    const Fixture f = make_fixture({}, GgmlDType::F32, 21);
    XLoraQuantizedLlama m = build(f, adapter_weights(f));
    const auto& L = m.layers[1];
    EXPECT_TRUE(L.wq.has_adapters());
    EXPECT_FALSE(L.wk.has_adapters());
    EXPECT_TRUE(L.mlp->w2.has_adapters());
    EXPECT_FALSE(L.mlp->w1.has_adapters());
    EXPECT_EQ(L.wq.layer_index(), f.layer_index.at("model.layers.1.self_attn.q_proj"));
    EXPECT_FALSE(m.output.has_adapters());
    EXPECT_FALSE(L.wq.merged());

    // Scaling pass on the main list, adapted pass on the X-LoRA list: both grow by the step.
    run_steps(m, kPrompt, 2, false);
    kv_cache::FullCache& full = m.cache->full();
    {
        auto main = kv_cache::FullCache::lock(full.cache);
        auto adapted = full.xlora_lock();
        ASSERT_EQ(main->size(), kLayers);
        EXPECT_EQ((*main)[0]->first.dim(2), kPrompt[0].size() + 1);
        EXPECT_EQ((*adapted)[1]->first.dim(2), kPrompt[0].size() + 1);
    }
    // Without a KV cache the main list ends as one-element placeholders.
    XLoraQuantizedLlama n = build(f, adapter_weights(f));
    run_steps(n, kPrompt, 2, true);
    {
        auto main = kv_cache::FullCache::lock(n.cache->full().cache);
        EXPECT_EQ((*main)[0]->first.elem_count(), 1u);
    }

    // Plain LoRA merges the block projections, not the head; preloaded adapters keep them apart.
    Fixture plain = make_fixture({.targets = {"q_proj", "v_proj"}, .xlora = false}, GgmlDType::F32, 22);
    XLoraQuantizedLlama merged = build(plain, adapter_weights(plain));
    EXPECT_TRUE(merged.layers[0].wq.merged());
    EXPECT_FALSE(merged.layers[0].wk.has_adapters());
    EXPECT_FALSE(merged.classifier);
    xlora::AdapterWeights with_preload = adapter_weights(plain);
    with_preload.preload_adapters.emplace();
    XLoraQuantizedLlama apart = build(plain, with_preload);
    EXPECT_FALSE(apart.layers[0].wq.merged());
}

TEST(XLoraQuantizedLlama, FreezesScalingsAtTheTargetStep) {
    const Fixture f = make_fixture({.scaling_pass_value = 0.5}, GgmlDType::F32, 31);
    struct Case {
        std::size_t target;
        std::size_t counted;  // after a 6-token prompt and 3 single tokens
        bool frozen;
    };
    for (const Case& c : {Case{0, 0, true}, Case{2, 2, true}, Case{5, 3, false}}) {
        SCOPED_TRACE(c.target);
        XLoraQuantizedLlama m = build(f, adapter_weights(f));
        xlora::FreezeState freeze{std::make_shared<runtime::Mutex<std::size_t>>(0), c.target};
        run_steps(m, kPrompt, 4, false, freeze);
        EXPECT_EQ(*freeze.counter->lock(), c.counted);
        EXPECT_EQ(m.cache->full().scalings_lock()->has_value(), c.frozen);
    }
}

TEST(XLoraQuantizedLlama, RefusesMalformedAdapters) {
    struct Bad {
        const char* name;
        std::function<void(Fixture&)> spoil;
        std::string message;
    };
    const Bad cases[] = {
        {"ordering names a weight", [](Fixture& f) { (*f.ordering.layers)["model.layers.0.self_attn.q_proj.weight"] = 0; },
         "Got a layer name `model.layers.0.self_attn.q_proj.weight` in the ordering, expected it to end with one of "
         "[\"self_attn.q_proj\", \"self_attn.k_proj\", \"self_attn.v_proj\", \"self_attn.o_proj\", \"mlp.up_proj\", "
         "\"mlp.down_proj\", \"mlp.gate_proj\", \"lm_head\"]"},
        {"ordering lacks a layer", [](Fixture& f) { f.ordering.layers->erase("model.layers.1.mlp.down_proj"); },
         "The adapter ordering has no layer index for `model.layers.1.mlp.down_proj`"},
        {"targets differ", [](Fixture& f) { f.entries[1].second.target_modules.insert("k_proj"); },
         "Expected all target modules to be the same."},
        {"missing lora_B", [](Fixture& f) { f.adapter_tensors.erase("model.layers.0.self_attn.v_proj.lora_B.2.weight"); },
         "assertion failed: b_vb.contains_tensor(\"weight\")"},
        {"missing classifier bias", [](Fixture& f) { f.adapter_tensors.erase("last.bias"); },
         "assertion failed: vb.contains_tensor(\"last.bias\")"},
        {"deeper classifier than stored", [](Fixture& f) { f.config->xlora_depth = 3; },
         "assertion failed: vb.contains_tensor(\"inner.{i}.weight\")"},
        {"softmax top-k", [](Fixture& f) { f.config->enable_softmax_topk = true; },
         "`enable_softmax_topk` is not implemented"},
        {"adapted head under x-lora",
         [](Fixture& f) {
             for (auto& e : f.entries) e.second.target_modules.insert("lm_head");
             (*f.ordering.layers)["lm_head"] = 6;
             std::mt19937_64 g(5);
             for (std::size_t n = 0; n < f.entries.size(); ++n) {
                 const std::size_t r = f.entries[n].second.r;
                 f.adapter_tensors[fmt::format("lm_head.lora_A.{}.weight", n + 1)] =
                     tiny_text_model::normal(g, {r, kHidden}, 0.1f);
                 f.adapter_tensors[fmt::format("lm_head.lora_B.{}.weight", n + 1)] =
                     tiny_text_model::normal(g, {kVocab, r}, 0.1f);
             }
         },
         "Got an adapter `lm_head` layer, this is unsupported with X-LoRA."},
        {"adapter of the wrong rank",
         [](Fixture& f) { f.entries[0].second.r = 3; }, "shape"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.name);
        Fixture f = make_fixture({}, GgmlDType::F32, 41);
        b.spoil(f);
        try {
            build(f, adapter_weights(f));
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_llama

namespace velto_nimbrel_core::models::quantized_llama {
namespace {

// The GGML road reads the same weights under their GGML names: same steps as from GGUF.
TEST(XLoraQuantizedLlama, GgmlContentGivesTheGgufModelsSteps) {
    const Fixture f = make_fixture({.scaling_pass_value = 0.5}, GgmlDType::F32, 51);
    tensor::GgmlContent content;
    content.hparams = {.n_vocab = kVocab, .n_embd = kHidden, .n_mult = 1, .n_head = kHeads, .n_layer = kLayers,
                       .n_rot = kHidden / kHeads, .ftype = 0};
    content.device = tensor::Device::cpu();
    auto put = [&](const std::string& ggml, const std::string& gguf) {
        content.tensors.emplace(ggml, tensor::QTensor::quantize(f.torch_inputs.at(gguf), GgmlDType::F32));
    };
    put("tok_embeddings.weight", "token_embd.weight");
    put("norm.weight", "output_norm.weight");
    put("output.weight", "output.weight");
    for (std::uint32_t l = 0; l < kLayers; ++l) {
        const std::string g = fmt::format("layers.{}.", l), u = fmt::format("blk.{}.", l);
        put(g + "attention.wq.weight", u + "attn_q.weight");
        put(g + "attention.wk.weight", u + "attn_k.weight");
        put(g + "attention.wv.weight", u + "attn_v.weight");
        put(g + "attention.wo.weight", u + "attn_output.weight");
        put(g + "feed_forward.w1.weight", u + "ffn_gate.weight");
        put(g + "feed_forward.w2.weight", u + "ffn_down.weight");
        put(g + "feed_forward.w3.weight", u + "ffn_up.weight");
        put(g + "attention_norm.weight", u + "attn_norm.weight");
        put(g + "ffn_norm.weight", u + "ffn_norm.weight");
    }
    XLoraQuantizedLlama from_ggml =
        xlora_quantized_llama_new(std::move(content), kHeads / kKvHeads, DType::F32, adapter_weights(f));
    EXPECT_EQ(from_ggml.max_seq_len, 4096u);
    EXPECT_EQ(from_ggml.layers[0].n_kv_head, kKvHeads);
    XLoraQuantizedLlama from_gguf = build(f, adapter_weights(f));
    const Tensor a = run_steps(from_ggml, kPrompt, 3, false);
    const Tensor b = run_steps(from_gguf, kPrompt, 3, false);
    EXPECT_LE(max_abs(a - b), 1e-4f * max_abs(b));
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_llama
