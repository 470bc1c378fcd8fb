#include "velto-nimbrel-core/models/phi2/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::phi2 {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 48, kLayers = 2, kHeads = 4, kHeadDim = 8;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

struct Variant {
    bool qk_layernorm = false;
    std::optional<std::size_t> kv_heads;  // none: the key is absent
    double partial = 0.5;
};

std::size_t kv_of(const Variant& v) { return v.kv_heads.value_or(kHeads); }

std::string config_json(const Variant& v) {
    return fmt::format(R"({{"architectures": ["PhiForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}{}, "hidden_act": "gelu_new",
        "max_position_embeddings": 64, "layer_norm_eps": 1e-5, "rope_theta": 10000.0,
        "partial_rotary_factor": {}, "qk_layernorm": {}}})",
                       kVocab, kHidden, kInter, kLayers, kHeads,
                       v.kv_heads ? fmt::format(R"(, "num_key_value_heads": {})", *v.kv_heads) : std::string(),
                       v.partial, v.qk_layernorm ? "true" : "false");
}

TensorSpecs phi2_specs(const Variant& v) {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}},
                  {"model.final_layernorm.weight", {kHidden}},
                  {"model.final_layernorm.bias", {kHidden}},
                  {"lm_head.weight", {kVocab, kHidden}},
                  {"lm_head.bias", {kVocab}}};  // stored by some files, never used
    auto linear = [&](const std::string& n, std::size_t out, std::size_t in) {
        s.push_back({n + ".weight", {out, in}});
        s.push_back({n + ".bias", {out}});
    };
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        linear(p + "self_attn.q_proj", kHeads * kHeadDim, kHidden);
        linear(p + "self_attn.k_proj", kv_of(v) * kHeadDim, kHidden);
        linear(p + "self_attn.v_proj", kv_of(v) * kHeadDim, kHidden);
        linear(p + "self_attn.dense", kHidden, kHeads * kHeadDim);
        linear(p + "mlp.fc1", kInter, kHidden);
        linear(p + "mlp.fc2", kHidden, kInter);
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "input_layernorm.bias", {kHidden}});
        if (v.qk_layernorm)
            for (const char* n : {"q_layernorm", "k_layernorm"}) {
                s.push_back({p + "self_attn." + n + ".weight", {kHeadDim}});
                s.push_back({p + "self_attn." + n + ".bias", {kHeadDim}});
            }
    }
    return s;
}

TorchJob torch_job(const Checkpoint& ck, const Variant& v) {
    return {ck.tensors, fmt::format(R"PY(
L, NH, KV, D, ROT, eps, QK = {}, {}, {}, {}, {}, 1e-5, {}
def ln(x, n): return F.layer_norm(x, (x.shape[-1],), W(n + '.weight'), W(n + '.bias'), eps)
def lin(x, n): return x @ W(n + '.weight').T + W(n + '.bias')
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(10000.0, ROT)
for l in range(L):
    p = f'model.layers.{{l}}.'
    h = ln(x, p + 'input_layernorm')
    q, k, v = heads(lin(h, p + 'self_attn.q_proj'), NH), heads(lin(h, p + 'self_attn.k_proj'), KV), heads(lin(h, p + 'self_attn.v_proj'), KV)
    if QK: q, k = ln(q, p + 'self_attn.q_layernorm'), ln(k, p + 'self_attn.k_layernorm')
    q, k = rope(q, inv, pos, ROT), rope(k, inv, pos, ROT)
    a = lin(unheads(attend(q, k, v)), p + 'self_attn.dense')
    f = lin(F.gelu(lin(h, p + 'mlp.fc1'), approximate='tanh'), p + 'mlp.fc2')
    x = (a + f) + x
x = ln(x, 'model.final_layernorm')
o['logits'] = x @ W('lm_head.weight').T
)PY", kLayers, kHeads, kv_of(v), kHeadDim, rotary_width(kHeadDim, v.partial), v.qk_layernorm ? "True" : "False")};
}

std::unique_ptr<Phi2Model> build(const Variant& v, const ShardedWeights& w,
                                 AttentionImplementation attention = AttentionImplementation::Eager) {
    return phi2_model_new(config_json(v), w, LoadingMetadata{}, attention);
}

TEST(Phi2Model, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"no q/k norms, no kv key, half rotated", {}, DType::F32, 1e-4f},
        {"q/k layer norms, grouped heads", {.qk_layernorm = true, .kv_heads = 2}, DType::F32, 1e-4f},
        {"whole-head rotary, bf16", {.qk_layernorm = true, .partial = 1.0}, DType::BF16, 6e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(phi2_specs(c.v), 19)));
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

TEST(Phi2Model, ShapesWidthsAndLists) {
    EXPECT_EQ(rotary_width(80, 0.4), 32u);
    EXPECT_EQ(rotary_width(80, 1.0), 80u);
    EXPECT_EQ(rotary_width(80, -1.0), 0u);
    const Variant v{.qk_layernorm = true};
    std::vector<std::string> read;
    auto m = build(v, recorded(phi2_specs(v), &read));
    EXPECT_EQ(m->layers[0].self_attn.params.kv_groups, 1u);
    EXPECT_EQ(m->shape_summary().record().kv_head_count, kHeads);
    EXPECT_EQ(m->quantizable_layers().size(), 1 + 6 * kLayers);
    // Embedding, final norm (2), per block the input norm (2) and the q/k norms (4).
    EXPECT_EQ(m->residual_tensors().size(), 3 + 6 * kLayers);
    EXPECT_EQ(m->block_mlps()[0]->get()->params(), (std::vector<std::size_t>{kHidden, kInter}));
    read.clear();
    build({}, recorded(phi2_specs({}), &read));
    for (const auto& n : read) EXPECT_EQ(n.find("q_layernorm"), std::string::npos) << n;
}

TEST(Phi2Model, ConstructionRefusals) {
    TensorSpecs no_final = phi2_specs({});
    std::erase_if(no_final, [](const auto& s) { return s.first == "model.final_layernorm.bias"; });
    std::string tied = config_json({});
    tied.insert(tied.size() - 1, R"(, "tie_word_embeddings": true)");
    std::string zero_heads = config_json({});
    zero_heads.replace(zero_heads.find("\"num_attention_heads\": 4"), 24, "\"num_attention_heads\": 0");
    struct Bad {
        std::string config;
        TensorSpecs specs;
        AttentionImplementation attention;
        std::string message;
    };
    const Bad cases[] = {
        {config_json({}), phi2_specs({}), AttentionImplementation::PagedAttention,
         "Paged attention requires the CUDA or Metal feature flags."},
        {config_json({}), no_final, AttentionImplementation::Eager, "model.final_layernorm.bias"},
        {tied, phi2_specs({}), AttentionImplementation::Eager, "tie_word_embeddings"},
        {zero_heads, phi2_specs({}), AttentionImplementation::Eager, "num_attention_heads must be at least 1"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message);
        std::vector<std::string> read;
        try {
            phi2_model_new(b.config, recorded(b.specs, &read), LoadingMetadata{}, b.attention);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        for (const auto& n : read) EXPECT_EQ(n.find("model.layers."), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi2
