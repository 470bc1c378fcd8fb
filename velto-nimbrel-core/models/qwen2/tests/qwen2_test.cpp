#include "velto-nimbrel-core/models/qwen2/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::models::qwen2 {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 48, kHidden = 32, kInter = 48, kLayers = 2, kHeads = 4, kKv = 2, kHeadDim = 8;
const std::vector<std::uint32_t> kIds{3, 17, 42, 5, 9, 30, 11, 2, 47, 21};
// One prompt step, two chunks, token by token; each then decodes to 10 tokens.
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

std::string config_json(bool tied, std::optional<std::size_t> window) {
    return fmt::format(R"({{"architectures": ["Qwen2ForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "max_position_embeddings": 64, "rope_theta": 10000.0, "rms_norm_eps": 1e-6, "hidden_act": "silu",
        "sliding_window": {}, "use_sliding_window": false, "max_window_layers": 1, "tie_word_embeddings": {}}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, kKv, window ? std::to_string(*window) : "null",
                       tied ? "true" : "false");
}

TensorSpecs qwen2_specs(bool tied) {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}}, {"model.norm.weight", {kHidden}}};
    if (!tied) s.push_back({"lm_head.weight", {kVocab, kHidden}});
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.q_proj.bias", {kHeads * kHeadDim}});
        for (const char* kv : {"k_proj", "v_proj"}) {
            s.push_back({p + "self_attn." + kv + ".weight", {kKv * kHeadDim, kHidden}});
            s.push_back({p + "self_attn." + kv + ".bias", {kKv * kHeadDim}});
        }
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
        s.push_back({p + "self_attn.o_proj.bias", {kHidden}});  // present in some files, never read
        s.push_back({p + "mlp.gate_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.up_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    }
    return s;
}

TorchJob torch_job(const Checkpoint& ck, std::optional<std::size_t> window) {
    return {ck.tensors, fmt::format(R"PY(
L, NH, KV, D, eps, window = {}, {}, {}, {}, 1e-6, {}
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(10000.0, D)
for l in range(L):
    p = f'model.layers.{{l}}.self_attn.'
    def proj(n, h): return h @ W(p + n + '.weight').T + W(p + n + '.bias')
    h = rms(x, W(f'model.layers.{{l}}.input_layernorm.weight'), eps)
    q, k, v = heads(proj('q_proj', h), NH), heads(proj('k_proj', h), KV), heads(proj('v_proj', h), KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + unheads(attend(q, k, v, window)) @ W(p + 'o_proj.weight').T
    m = f'model.layers.{{l}}.mlp.'
    h = rms(x, W(f'model.layers.{{l}}.post_attention_layernorm.weight'), eps)
    x = x + (F.silu(h @ W(m + 'gate_proj.weight').T) * (h @ W(m + 'up_proj.weight').T)) @ W(m + 'down_proj.weight').T
x = rms(x, W('model.norm.weight'), eps)
head = W('lm_head.weight') if has('lm_head.weight') else W('model.embed_tokens.weight')
o['logits'] = x @ head.T
)PY", kLayers, kHeads, kKv, kHeadDim, window ? std::to_string(*window) : "None")};
}

std::unique_ptr<Qwen2Model> build(const std::string& cfg, const ShardedWeights& w,
                                  AttentionImplementation attention = AttentionImplementation::Eager) {
    return qwen2_model_new(json::read<Config>(cfg), w, LoadingMetadata{}, attention);
}

struct Case {
    bool tied;
    std::optional<std::size_t> window;
    DType dtype;
    float tolerance;  // relative to the largest reference logit
};

TEST(Qwen2Model, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const Case cases[] = {
        {false, std::nullopt, DType::F32, 1e-4f},
        {true, std::nullopt, DType::F32, 1e-4f},
        {false, 4, DType::F32, 1e-4f},
        {true, 4, DType::BF16, 6e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(qwen2_specs(c.tied), 7)));
        jobs.push_back(torch_job(*cks.back(), c.window));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(fmt::format("tied {} window {} dtype {}", c.tied, c.window.value_or(0), tensor::dtype_name(c.dtype)));
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (const auto& steps : kSchedules) {
            auto m = build(config_json(c.tied, c.window), cks[n]->weights(c.dtype));
            const Tensor got = run_steps(*m, kIds, steps);
            EXPECT_LE(max_abs_diff(got, ref), c.tolerance * scale) << "steps of " << steps.front();
        }
    }
}

TEST(Qwen2Model, LogitsKeepTheWeightDtypeAndOnlyTheSpans) {
    const Checkpoint ck(random_tensors(qwen2_specs(true), 3));
    auto m = build(config_json(true, std::nullopt), ck.weights(DType::BF16));
    const Tensor ids = tensor::from_vector(std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}, Shape{2, 4});
    const Tensor y = m->forward(ids, {0, 0}, {{3, 1}, {3, 1}}, {3, 3}, nullptr, {});
    EXPECT_EQ(y.dtype(), DType::BF16);
    EXPECT_EQ(y.shape(), (Shape{2, 1, kVocab}));
}

TEST(Qwen2Model, PagedAttentionIsRefusedBeforeAnyLayerWeight) {
    std::vector<std::string> read;
    try {
        build(config_json(false, std::nullopt), recorded(qwen2_specs(false), &read),
              AttentionImplementation::PagedAttention);
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Paged attention requires the CUDA or Metal feature flags.");
    }
    for (const auto& n : read) EXPECT_EQ(n.find("model.layers."), std::string::npos) << n;
    EXPECT_FALSE(read.empty());
}

TEST(Qwen2Model, RefusesBrokenConfigurationsAndCheckpoints) {
    std::vector<std::string> read;
    struct Bad {
        std::string config;
        TensorSpecs specs;
        std::string message_part;
    };
    std::string zero_heads = config_json(false, std::nullopt);
    zero_heads.replace(zero_heads.find("\"num_key_value_heads\": 2"), 24, "\"num_key_value_heads\": 0");
    // A projection without tensors becomes a placeholder (artefact loading fills it); norms must be there.
    TensorSpecs missing = qwen2_specs(false), misshaped = qwen2_specs(false);
    std::erase_if(missing, [](const auto& s) { return s.first == "model.layers.1.post_attention_layernorm.weight"; });
    for (auto& s : misshaped)
        if (s.first == "model.layers.0.mlp.up_proj.weight") s.second = Shape{kInter + 1, kHidden};
    const Bad cases[] = {
        {zero_heads, qwen2_specs(false), "num_key_value_heads"},
        {config_json(false, std::nullopt), missing, "model.layers.1.post_attention_layernorm.weight"},
        {config_json(false, std::nullopt), misshaped, "model.layers.0.mlp.up_proj.weight"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message_part);
        try {
            build(b.config, recorded(b.specs, &read));
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(Qwen2Model, ShapeListsAndAttentionSettings) {
    const Checkpoint ck(random_tensors(qwen2_specs(false), 2));
    auto m = build(config_json(false, 4), ck.weights(DType::F32));
    const ModelShapeRecord& s = m->shape_summary().record();
    EXPECT_EQ(s.kv_head_count, kKv);
    EXPECT_EQ(s.key_width, kHeadDim);
    EXPECT_EQ(s.sliding_window, std::optional<std::size_t>(4));
    EXPECT_EQ(m->shape_summary().cache_elements_per_token(), 2 * kKv * kHeadDim);
    const auto& p = m->layers[0].self_attn.params;
    EXPECT_EQ(p.kv_groups, kHeads / kKv);
    EXPECT_EQ(p.sliding_window, std::optional<std::size_t>(4));
    EXPECT_FLOAT_EQ(p.score_scale, 1.0f / std::sqrt(8.0f));
    // lm_head, then four projections and three MLP layers per block.
    const auto q = m->quantizable_layers();
    ASSERT_EQ(q.size(), 1 + kLayers * 7);
    EXPECT_EQ(q[0].slot, &m->ends.lm_head);
    EXPECT_FALSE(q[0].layer);
    EXPECT_EQ(q[1].slot, &m->layers[0].self_attn.q_proj);
    EXPECT_EQ(q.back().layer, std::optional<std::size_t>(kLayers - 1));
    std::vector<std::string> names;
    for (const auto& [n, t] : m->residual_tensors()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"model.embed_tokens.weight", "model.norm.weight",
                                               "model.layers.0.input_layernorm.weight",
                                               "model.layers.0.post_attention_layernorm.weight",
                                               "model.layers.1.input_layernorm.weight",
                                               "model.layers.1.post_attention_layernorm.weight"}));
    EXPECT_TRUE(m->amoe_supported());
    EXPECT_EQ(m->block_mlps().size(), kLayers);
}

TEST(Qwen2Model, TiedEmbeddingsReadNoHead) {
    std::vector<std::string> read;
    build(config_json(true, std::nullopt), recorded(qwen2_specs(true), &read));
    for (const auto& n : read) EXPECT_EQ(n.find("lm_head"), std::string::npos) << n;
    read.clear();
    build(config_json(false, std::nullopt), recorded(qwen2_specs(false), &read));
    EXPECT_NE(std::find(read.begin(), read.end(), "lm_head.weight"), read.end());
}

TEST(Qwen2Model, PrefixedWeightsOfAnEnclosingModel) {
    TensorSpecs specs = qwen2_specs(false);
    for (auto& s : specs) s.first = "llm." + s.first;
    const Checkpoint ck(random_tensors(specs, 5));
    auto m = build(config_json(false, std::nullopt), ck.weights(DType::F32).push_prefix("llm"));
    EXPECT_EQ(m->layers.size(), kLayers);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::qwen2
