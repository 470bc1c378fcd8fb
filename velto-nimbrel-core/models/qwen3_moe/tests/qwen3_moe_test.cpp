#include "velto-nimbrel-core/models/qwen3_moe/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::qwen3_moe {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 40, kMoeInter = 12, kLayers = 2, kHeads = 4, kKv = 2,
                      kHeadDim = 8, kExperts = 4;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

struct Variant {
    bool fused = false;
    bool norm_topk_prob = true;
    std::size_t k = 2;
    std::string mlp_only = "[0]";
    std::size_t sparse_step = 1;
};

std::string config_json(const Variant& v) {
    return fmt::format(R"({{"architectures": ["Qwen3MoeForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "head_dim": {}, "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0, "sliding_window": null, "use_sliding_window": false, "max_window_layers": 2,
        "moe_intermediate_size": {}, "num_experts": {}, "num_experts_per_tok": {}, "norm_topk_prob": {},
        "decoder_sparse_step": {}, "mlp_only_layers": {}, "tie_word_embeddings": false}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, kKv, kHeadDim, kMoeInter, kExperts, v.k,
                       v.norm_topk_prob ? "true" : "false", v.sparse_step, v.mlp_only);
}

Config parsed(const Variant& v) { return json::read<Config>(config_json(v)); }

TensorSpecs specs(const Variant& v) {
    const Config cfg = parsed(v);
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"lm_head.weight", {kVocab, kHidden}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.k_proj.weight", {kKv * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.v_proj.weight", {kKv * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
        s.push_back({p + "self_attn.q_norm.weight", {kHeadDim}});
        s.push_back({p + "self_attn.k_norm.weight", {kHeadDim}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
        if (!is_sparse_layer(cfg, l)) {
            s.push_back({p + "mlp.gate_proj.weight", {kInter, kHidden}});
            s.push_back({p + "mlp.up_proj.weight", {kInter, kHidden}});
            s.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
            continue;
        }
        s.push_back({p + "mlp.gate.weight", {kExperts, kHidden}});
        if (v.fused) {
            s.push_back({p + "mlp.experts.gate_up_proj", {kExperts, kHidden, 2 * kMoeInter}});
            s.push_back({p + "mlp.experts.down_proj", {kExperts, kMoeInter, kHidden}});
        } else {
            for (std::size_t e = 0; e < kExperts; ++e) {
                const std::string x = fmt::format("{}mlp.experts.{}.", p, e);
                s.push_back({x + "gate_proj.weight", {kMoeInter, kHidden}});
                s.push_back({x + "up_proj.weight", {kMoeInter, kHidden}});
                s.push_back({x + "down_proj.weight", {kHidden, kMoeInter}});
            }
        }
    }
    return s;
}

TorchJob torch_job(const Checkpoint& ck, const Variant& v) {
    const Config cfg = parsed(v);
    std::string sparse = "[";
    for (std::size_t l = 0; l < kLayers; ++l) sparse += is_sparse_layer(cfg, l) ? "True," : "False,";
    sparse += "]";
    return {ck.tensors, fmt::format(R"PY(
L, NH, KV, D, eps, E, K, NORM, FUSED, sparse = {}, {}, {}, {}, 1e-6, {}, {}, {}, {}, {}
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(1000000.0, D)
def expert(m, e, h):
    if FUSED:
        gu = h @ W(m + 'experts.gate_up_proj')[e]
        I = gu.shape[-1] // 2
        return (F.silu(gu[:, :I]) * gu[:, I:]) @ W(m + 'experts.down_proj')[e]
    p = f'{{m}}experts.{{e}}.'
    return (F.silu(h @ W(p + 'gate_proj.weight').T) * (h @ W(p + 'up_proj.weight').T)) @ W(p + 'down_proj.weight').T
for l in range(L):
    p = f'model.layers.{{l}}.self_attn.'
    h = rms(x, W(f'model.layers.{{l}}.input_layernorm.weight'), eps)
    q = rms(heads(h @ W(p + 'q_proj.weight').T, NH), W(p + 'q_norm.weight'), eps)
    k = rms(heads(h @ W(p + 'k_proj.weight').T, KV), W(p + 'k_norm.weight'), eps)
    v = heads(h @ W(p + 'v_proj.weight').T, KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + unheads(attend(q, k, v)) @ W(p + 'o_proj.weight').T
    m = f'model.layers.{{l}}.mlp.'
    h = rms(x, W(f'model.layers.{{l}}.post_attention_layernorm.weight'), eps)
    if not sparse[l]:
        x = x + (F.silu(h @ W(m + 'gate_proj.weight').T) * (h @ W(m + 'up_proj.weight').T)) @ W(m + 'down_proj.weight').T
        continue
    probs = (h @ W(m + 'gate.weight').T).softmax(-1)
    order = torch.sort(probs, dim=-1, descending=True, stable=True).indices[:, :K]
    w = probs.gather(-1, order)
    if NORM: w = w / w.sum(-1, keepdim=True)
    out = torch.zeros_like(h)
    for t in range(h.shape[0]):
        for j in range(K):
            out[t] += w[t, j] * expert(m, int(order[t, j]), h[t:t + 1])[0]
    x = x + out
x = rms(x, W('model.norm.weight'), eps)
o['logits'] = x @ W('lm_head.weight').T
)PY", kLayers, kHeads, kKv, kHeadDim, kExperts, v.k, v.norm_topk_prob ? "True" : "False",
                                    v.fused ? "True" : "False", sparse)};
}

std::unique_ptr<Qwen3MoeModel> build(const Variant& v, const ShardedWeights& w) {
    return qwen3_moe_model_new(config_json(v), w, LoadingMetadata{}, AttentionImplementation::Eager);
}

TEST(Qwen3MoeModel, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"per-expert tensors, renormalised", {}, DType::F32, 1e-4f},
        {"fused experts, softmax weights", {.fused = true, .norm_topk_prob = false}, DType::F32, 1e-4f},
        {"fused experts, bf16", {.fused = true, .k = 1, .mlp_only = "[]"}, DType::BF16, 8e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(specs(c.v), 17)));
        jobs.push_back(torch_job(*cks.back(), c.v));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (const auto& steps : kSchedules) {
            auto m = build(cases[n].v, cks[n]->weights(cases[n].dtype));
            EXPECT_LE(max_abs_diff(run_steps(*m, kIds, steps), ref), cases[n].tolerance * scale)
                << "first step " << steps.front();
        }
    }
}

TEST(Qwen3MoeModel, SparseLayersTable) {
    struct Row {
        std::size_t step;
        std::string mlp_only;
        std::size_t experts;
        std::vector<bool> sparse;  // blocks 0..5
    };
    const Row rows[] = {
        {1, "[]", 4, {true, true, true, true, true, true}},
        {2, "[]", 4, {false, true, false, true, false, true}},
        {0, "[]", 4, {false, false, false, false, false, false}},
        {1, "[]", 0, {false, false, false, false, false, false}},
        {1, "[0, 5]", 4, {false, true, true, true, true, false}},
    };
    for (const Row& r : rows) {
        Config cfg = parsed({.mlp_only = r.mlp_only, .sparse_step = r.step});
        cfg.num_experts = r.experts;
        for (std::size_t i = 0; i < r.sparse.size(); ++i)
            EXPECT_EQ(is_sparse_layer(cfg, i), r.sparse[i]) << "step " << r.step << " " << r.mlp_only << " block " << i;
    }
}

TEST(Qwen3MoeModel, RoutingTiesAndRenormalisation) {
    // Rows: a tie for the last place between experts 1 and 3; one clear winner.
    const Tensor logits = tensor::from_vector(std::vector<float>{0.0f, 1.0f, 2.0f, 1.0f, 3.0f, 0.0f, 0.0f, 0.0f},
                                              Shape{2, 4});
    const TopK two = route_top_k(logits, 2, false);
    EXPECT_EQ(two.ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{2, 1, 0, 1}));
    const auto p = tensor::softmax_last_dim(logits).to_vec<float>();
    EXPECT_FLOAT_EQ(two.weights.to_vec<float>()[0], p[2]);
    EXPECT_EQ(two.weights.dtype(), DType::F32);
    const TopK one = route_top_k(logits, 1, true);
    EXPECT_EQ(one.weights.to_vec<float>(), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_LT(route_top_k(logits, 1, false).weights.to_vec<float>()[0], 1.0f);
    EXPECT_THROW(route_top_k(logits, 5, true), base::Error);
}

TEST(Qwen3MoeModel, ListsSkipTheRouterAndDenseTensorsOfSparseBlocks) {
    const Variant v{.mlp_only = "[]"};
    std::vector<std::string> read;
    auto m = build(v, recorded(specs(v), &read));
    for (const auto& n : read) EXPECT_EQ(n.find("mlp.gate_proj"), std::string::npos) << n;
    // lm_head, four projections and four experts' three layers per block.
    EXPECT_EQ(m->quantizable_layers().size(), 1 + kLayers * (4 + 3 * kExperts));
    const auto res = m->residual_tensors();
    EXPECT_EQ(res.back().first, "model.layers.1.mlp.gate.weight");
    EXPECT_EQ(res.size(), 2 + kLayers * 5);
    EXPECT_FALSE(m->amoe_supported());
}

TEST(Qwen3MoeModel, MissingListKeyIsNamed) {
    std::string text = config_json({});
    text.replace(text.find("\"mlp_only_layers\": [0],"), 23, "");
    try {
        qwen3_moe_model_new(text, recorded(specs({}), nullptr), LoadingMetadata{}, AttentionImplementation::Eager);
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("missing field `mlp_only_layers`"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::qwen3_moe
