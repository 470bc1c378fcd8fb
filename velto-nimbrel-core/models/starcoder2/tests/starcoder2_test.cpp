#include "velto-nimbrel-core/models/starcoder2/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace velto_nimbrel_core::models::starcoder2 {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 48, kLayers = 2, kHeads = 4, kHeadDim = 8;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

struct Variant {
    bool use_bias = true;
    std::size_t kv_heads = 2;
    std::optional<std::size_t> window;  // none: "sliding_window" is null
    bool stored_head = false;           // a separate "lm_head.weight" the model must ignore
};

std::string config_json(const Variant& v) {
    return fmt::format(R"({{"architectures": ["Starcoder2ForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "hidden_act": "gelu_pytorch_tanh", "max_position_embeddings": 64, "norm_epsilon": 1e-5,
        "rope_theta": 100000.0, "use_bias": {}, "sliding_window": {}, "tie_word_embeddings": {}}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, v.kv_heads, v.use_bias ? "true" : "false",
                       v.window ? std::to_string(*v.window) : "null", v.stored_head ? "false" : "true");
}

TensorSpecs specs(const Variant& v) {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"model.norm.bias", {kHidden}}};
    if (v.stored_head) s.push_back({"lm_head.weight", {kVocab, kHidden}});
    auto linear = [&](const std::string& n, std::size_t out, std::size_t in) {
        s.push_back({n + ".weight", {out, in}});
        if (v.use_bias) s.push_back({n + ".bias", {out}});
    };
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        linear(p + "self_attn.q_proj", kHeads * kHeadDim, kHidden);
        linear(p + "self_attn.k_proj", v.kv_heads * kHeadDim, kHidden);
        linear(p + "self_attn.v_proj", v.kv_heads * kHeadDim, kHidden);
        linear(p + "self_attn.o_proj", kHidden, kHeads * kHeadDim);
        linear(p + "mlp.c_fc", kInter, kHidden);
        linear(p + "mlp.c_proj", kHidden, kInter);
        for (const char* n : {"input_layernorm", "post_attention_layernorm"}) {
            s.push_back({p + n + ".weight", {kHidden}});
            s.push_back({p + n + ".bias", {kHidden}});
        }
    }
    return s;
}

// The reference transcription: biased projections where stored, half-split
// rotary over whole heads, tanh GELU, the head over the embedding table.
TorchJob torch_job(const std::map<std::string, Tensor>& tensors, const Variant& v) {
    return {tensors, fmt::format(R"PY(
L, NH, KV, D, eps, window = {}, {}, {}, {}, 1e-5, {}
def ln(x, n): return F.layer_norm(x, (x.shape[-1],), W(n + '.weight'), W(n + '.bias'), eps)
def lin(x, n):
    y = x @ W(n + '.weight').T
    return y + W(n + '.bias') if has(n + '.bias') else y
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(100000.0, D)
for l in range(L):
    p = f'model.layers.{{l}}.'
    h = ln(x, p + 'input_layernorm')
    q, k, v = heads(lin(h, p + 'self_attn.q_proj'), NH), heads(lin(h, p + 'self_attn.k_proj'), KV), heads(lin(h, p + 'self_attn.v_proj'), KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + lin(unheads(attend(q, k, v, window)), p + 'self_attn.o_proj')
    h = ln(x, p + 'post_attention_layernorm')
    x = x + lin(F.gelu(lin(h, p + 'mlp.c_fc'), approximate='tanh'), p + 'mlp.c_proj')
x = ln(x, 'model.norm')
o['logits'] = x @ W('model.embed_tokens.weight').T
)PY", kLayers, kHeads, v.kv_heads, kHeadDim, v.window ? std::to_string(*v.window) : "None")};
}

std::unique_ptr<Starcoder2Model> build(const Variant& v, const ShardedWeights& w,
                                       AttentionImplementation attention = AttentionImplementation::Eager) {
    return starcoder2_model_new(config_json(v), w, LoadingMetadata{}, attention);
}

TEST(Starcoder2Model, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"biased, grouped heads, no window", {}, DType::F32, 1e-4f},
        {"no biases, a window of 4, a stored head ignored", {.use_bias = false, .kv_heads = 4, .window = 4, .stored_head = true},
         DType::F32, 1e-4f},
        {"one kv head, window 3, bf16", {.kv_heads = 1, .window = 3}, DType::BF16, 6e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(specs(c.v), 23)));
        jobs.push_back(torch_job(cks.back()->tensors, c.v));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (const auto& steps : kSchedules) {
            auto m = build(cases[n].v, cks[n]->weights(cases[n].dtype));
            const Tensor got = run_steps(*m, kIds, steps);
            EXPECT_LE(max_abs_diff(got, ref), cases[n].tolerance * scale) << "first step " << steps.front();
            // Greedy tokens: the argmax of every position agrees.
            if (cases[n].dtype == DType::F32) {
                EXPECT_EQ(tensor::argmax(got, 1).to_dtype(DType::I64).to_vec<std::int64_t>(),
                          tensor::argmax(ref.to_dtype(DType::F32), 1).to_dtype(DType::I64).to_vec<std::int64_t>());
            }
        }
    }
}

TEST(Starcoder2Model, WhatIsReadAndTheLists) {
    struct Case {
        const char* name;
        Variant v;
        std::size_t reads;  // tensors read
    };
    const Case cases[] = {
        // Embedding, final norm (2), per layer six weights, six biases and four norm tensors.
        {"biased", {}, 3 + kLayers * 16},
        {"unbiased, stored head", {.use_bias = false, .window = 4, .stored_head = true}, 3 + kLayers * 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> read;
        auto m = build(c.v, recorded(specs(c.v), &read));
        EXPECT_EQ(read.size(), c.reads);
        for (const auto& n : read) {
            EXPECT_EQ(n.find("lm_head"), std::string::npos) << n;
            if (!c.v.use_bias && n.find("_proj") != std::string::npos) {
                EXPECT_EQ(n.find(".bias"), std::string::npos) << n;
            }
        }
        const ModelShapeRecord shape = m->shape_summary().record();
        EXPECT_EQ(shape.sliding_window, c.v.window);
        EXPECT_EQ(shape.kv_head_count, c.v.kv_heads);
        EXPECT_EQ(shape.key_width, kHeadDim);
        EXPECT_EQ(m->max_seq_len(), 64u);
        EXPECT_EQ(m->layers[0].self_attn.params.sliding_window, c.v.window);
        EXPECT_EQ(m->layers[1].self_attn.params.kv_groups, kHeads / c.v.kv_heads);
        EXPECT_NE(m->shared_shape_summary(), m->shared_shape_summary());

        // The head first, then q, k, v, o, c_fc, c_proj per layer.
        const auto list = m->quantizable_layers();
        ASSERT_EQ(list.size(), 1 + 6 * kLayers);
        EXPECT_EQ(list[0].slot, &m->ends.lm_head);
        EXPECT_FALSE(list[0].layer);
        auto* mlp = dynamic_cast<Starcoder2Mlp*>(m->layers[1].mlp.get());
        ASSERT_TRUE(mlp);
        EXPECT_EQ(list[7].slot, &m->layers[1].self_attn.q_proj);
        EXPECT_EQ(list[11].slot, &mlp->c_fc());
        EXPECT_EQ(list[12].slot, &mlp->c_proj());
        EXPECT_EQ(list[12].layer, std::optional<std::size_t>(1));
        EXPECT_EQ(m->quantizable_layers_experts_only().size(), list.size());

        std::vector<std::string> names;
        for (const auto& [n, t] : m->residual_tensors()) names.push_back(n);
        EXPECT_EQ(names, (std::vector<std::string>{
                             "model.embed_tokens.weight", "model.norm.weight", "model.norm.bias",
                             "model.layers.0.input_layernorm.weight", "model.layers.0.input_layernorm.bias",
                             "model.layers.0.post_attention_layernorm.weight",
                             "model.layers.0.post_attention_layernorm.bias",
                             "model.layers.1.input_layernorm.weight", "model.layers.1.input_layernorm.bias",
                             "model.layers.1.post_attention_layernorm.weight",
                             "model.layers.1.post_attention_layernorm.bias"}));
        EXPECT_FALSE(m->residual_tensors_experts_only());
        try {
            (void)m->imatrix_layer_names();
            ADD_FAILURE() << "names given";
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "This model does not support quantizing with an imatrix.");
        }

        // A delta on c_proj alone: c_fc stays shared, c_proj is new.
        EXPECT_EQ(mlp->params(), (std::vector<std::size_t>{kHidden, kInter}));
        auto changed = mlp->with_added_deltas({std::nullopt, tensor::zeros({kHidden, kInter}, DType::F32)});
        auto* sc = dynamic_cast<Starcoder2Mlp*>(changed.get());
        ASSERT_TRUE(sc);
        EXPECT_EQ(sc->c_fc().get(), mlp->c_fc().get());
        EXPECT_NE(sc->c_proj().get(), mlp->c_proj().get());
    }
}

TEST(Starcoder2Model, NoLayersIsTheEmbeddingNormAndHead) {
    std::string config = config_json({});
    config.replace(config.find("\"num_hidden_layers\": 2"), 22, "\"num_hidden_layers\": 0");
    std::vector<std::string> read;
    auto m = starcoder2_model_new(config, recorded(specs({}), &read), LoadingMetadata{}, AttentionImplementation::Eager);
    EXPECT_EQ(read, (std::vector<std::string>{"model.embed_tokens.weight", "model.norm.weight", "model.norm.bias"}));
    EXPECT_EQ(m->quantizable_layers().size(), 1u);
    EXPECT_EQ(m->residual_tensors().size(), 3u);
    const Tensor logits = m->forward(tensor::from_vector(std::vector<std::uint32_t>{3, 5}, tensor::Shape{1, 2}), {0},
                                     {{1, 1}}, {2}, nullptr, {});
    EXPECT_EQ(logits.shape(), (tensor::Shape{1, 1, kVocab}));
}

TEST(Starcoder2Model, ConstructionRefusals) {
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string good = config_json({});
    TensorSpecs no_bias = specs({});
    std::erase_if(no_bias, [](const auto& s) { return s.first == "model.layers.1.post_attention_layernorm.bias"; });
    struct Bad {
        std::string config;
        TensorSpecs specs;
        AttentionImplementation attention;
        std::string message;
        bool reads_layers;  // whether layer weights may be read before the refusal
    };
    const Bad cases[] = {
        {good, specs({}), AttentionImplementation::PagedAttention,
         "PagedAttention creation failed: Paged attention requires the CUDA or Metal feature flags.", false},
        {replaced(good, "\"norm_epsilon\": 1e-5,", ""), specs({}), AttentionImplementation::Eager, "norm_epsilon", false},
        {replaced(good, "\"use_bias\": true,", ""), specs({}), AttentionImplementation::Eager, "use_bias", false},
        {replaced(good, "\"num_attention_heads\": 4", "\"num_attention_heads\": 0"), specs({}),
         AttentionImplementation::Eager, "num_attention_heads must be at least 1", false},
        {replaced(good, "\"num_key_value_heads\": 2", "\"num_key_value_heads\": 0"), specs({}),
         AttentionImplementation::Eager, "num_key_value_heads must be at least 1", false},
        {good, no_bias, AttentionImplementation::Eager, "model.layers.1.post_attention_layernorm.bias", true},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message);
        std::vector<std::string> read;
        try {
            starcoder2_model_new(b.config, recorded(b.specs, &read), LoadingMetadata{}, b.attention);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        if (b.reads_layers) continue;
        for (const auto& n : read) EXPECT_EQ(n.find("model.layers."), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::starcoder2
