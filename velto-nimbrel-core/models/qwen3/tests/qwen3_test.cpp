#include "velto-nimbrel-core/models/qwen3/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::qwen3 {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 40, kLayers = 2, kHeads = 4, kKv = 2;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

struct Variant {
    std::optional<std::size_t> head_dim;  // none: hidden / heads = 8
    bool tied = false;
    std::optional<std::size_t> window;
    bool use_sliding_window = true;
    std::size_t max_window_layers = 1;
};

std::size_t head_dim(const Variant& v) { return v.head_dim.value_or(kHidden / kHeads); }

std::string config_json(const Variant& v) {
    return fmt::format(R"({{"architectures": ["Qwen3ForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0,
        "sliding_window": {}, "head_dim": {}, "tie_word_embeddings": {}, "max_window_layers": {},
        "use_sliding_window": {}, "attention_bias": false, "rope_scaling": null}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, kKv, v.window ? std::to_string(*v.window) : "null",
                       v.head_dim ? std::to_string(*v.head_dim) : "null", v.tied ? "true" : "false",
                       v.max_window_layers, v.use_sliding_window ? "true" : "false");
}

TensorSpecs qwen3_specs(const Variant& v) {
    const std::size_t d = head_dim(v);
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}}, {"model.norm.weight", {kHidden}}};
    if (!v.tied) s.push_back({"lm_head.weight", {kVocab, kHidden}});
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.q_proj.weight", {kHeads * d, kHidden}});
        s.push_back({p + "self_attn.q_proj.bias", {kHeads * d}});  // never read
        s.push_back({p + "self_attn.k_proj.weight", {kKv * d, kHidden}});
        s.push_back({p + "self_attn.v_proj.weight", {kKv * d, kHidden}});
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * d}});
        s.push_back({p + "self_attn.q_norm.weight", {d}});
        s.push_back({p + "self_attn.k_norm.weight", {d}});
        s.push_back({p + "mlp.gate_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.up_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    }
    return s;
}

TorchJob torch_job(const Checkpoint& ck, const Variant& v) {
    std::string windows = "[";
    for (std::size_t l = 0; l < kLayers; ++l)
        windows += (is_sliding_layer(v.use_sliding_window, v.window, v.max_window_layers, l) ? std::to_string(*v.window)
                                                                                             : std::string("None")) +
                   ",";
    windows += "]";
    return {ck.tensors, fmt::format(R"PY(
L, NH, KV, D, eps, windows = {}, {}, {}, {}, 1e-6, {}
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(1000000.0, D)
for l in range(L):
    p = f'model.layers.{{l}}.self_attn.'
    h = rms(x, W(f'model.layers.{{l}}.input_layernorm.weight'), eps)
    q = rms(heads(h @ W(p + 'q_proj.weight').T, NH), W(p + 'q_norm.weight'), eps)
    k = rms(heads(h @ W(p + 'k_proj.weight').T, KV), W(p + 'k_norm.weight'), eps)
    v = heads(h @ W(p + 'v_proj.weight').T, KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + unheads(attend(q, k, v, windows[l])) @ W(p + 'o_proj.weight').T
    m = f'model.layers.{{l}}.mlp.'
    h = rms(x, W(f'model.layers.{{l}}.post_attention_layernorm.weight'), eps)
    x = x + (F.silu(h @ W(m + 'gate_proj.weight').T) * (h @ W(m + 'up_proj.weight').T)) @ W(m + 'down_proj.weight').T
x = rms(x, W('model.norm.weight'), eps)
head = W('lm_head.weight') if has('lm_head.weight') else W('model.embed_tokens.weight')
o['logits'] = x @ head.T
)PY", kLayers, kHeads, kKv, head_dim(v), windows)};
}

std::unique_ptr<Qwen3Model> build(const Variant& v, const ShardedWeights& w) {
    return qwen3_model_new(config_json(v), w, LoadingMetadata{}, AttentionImplementation::Eager);
}

TEST(Qwen3Model, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"head_dim 16 wider than hidden / heads", {.head_dim = 16}, DType::F32, 1e-4f},
        {"layer 1 slides over 4, layer 0 full", {.window = 4}, DType::F32, 1e-4f},
        {"window set but disabled", {.tied = true, .window = 4, .use_sliding_window = false}, DType::F32, 1e-4f},
        {"every layer slides, bf16", {.window = 4, .max_window_layers = 0}, DType::BF16, 6e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(qwen3_specs(c.v), 13)));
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

TEST(Qwen3Model, SlidingLayersTable) {
    struct Row {
        bool use;
        std::optional<std::uint64_t> window;
        std::uint64_t max_window_layers;
        std::size_t layer;
        bool sliding;
    };
    const Row rows[] = {
        {true, 4096, 20, 19, false}, {true, 4096, 20, 20, true}, {true, 4096, 0, 0, true},
        {false, 4096, 0, 5, false},  {true, std::nullopt, 0, 5, false}, {true, 4096, 28, 27, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(is_sliding_layer(r.use, r.window, r.max_window_layers, r.layer), r.sliding)
            << r.use << " " << r.max_window_layers << " " << r.layer;
    EXPECT_EQ(head_dim_of(std::nullopt, 2048, 16), 128u);
    EXPECT_EQ(head_dim_of(128, 1024, 16), 128u);
}

TEST(Qwen3Model, CachesParamsAndListsFollowTheLayerKinds) {
    const Variant v{.head_dim = 16, .window = 4};
    const Checkpoint ck(random_tensors(qwen3_specs(v), 1));
    auto m = build(v, ck.weights(DType::F32));
    EXPECT_FALSE(m->layers[0].self_attn.params.sliding_window);
    EXPECT_EQ(m->layers[1].self_attn.params.sliding_window, std::optional<std::size_t>(4));
    EXPECT_FLOAT_EQ(m->layers[0].self_attn.params.score_scale, 0.25f);
    {
        auto c = m->cache().normal();
        EXPECT_TRUE(c->caches[0].as_normal());
        EXPECT_TRUE(c->caches[1].as_rotating());
    }
    EXPECT_EQ(m->shape_summary().record().key_width, 16u);
    EXPECT_EQ(m->residual_tensors().size(), 2 + 4 * kLayers);
    EXPECT_EQ(m->residual_tensors().back().first, "model.layers.1.self_attn.k_norm.weight");
    EXPECT_EQ(m->quantizable_layers().size(), 1 + 7 * kLayers);
}

TEST(Qwen3Model, RefusesMissingKeysAndMisshapedNorms) {
    std::string no_use = config_json({});
    no_use.replace(no_use.find("\"use_sliding_window\": true,"), 27, "");
    TensorSpecs narrow_norm = qwen3_specs({});
    for (auto& s : narrow_norm)
        if (s.first == "model.layers.1.self_attn.k_norm.weight") s.second = Shape{4};
    struct Bad {
        std::string config;
        TensorSpecs specs;
        std::string message;
    };
    const Bad cases[] = {
        {no_use, qwen3_specs({}), "missing field `use_sliding_window`"},
        {config_json({}), narrow_norm, "model.layers.1.self_attn.k_norm.weight"},
        // The checkpoint's heads are 16 wide; without head_dim the model expects 8.
        {config_json({}), qwen3_specs({.head_dim = 16}), "model.layers.0.self_attn.q_proj.weight"},
    };
    for (const Bad& b : cases) {
        std::vector<std::string> read;
        try {
            qwen3_model_new(b.config, recorded(b.specs, &read), LoadingMetadata{}, AttentionImplementation::Eager);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::qwen3
