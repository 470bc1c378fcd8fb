#include "velto-nimbrel-core/models/phi3/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/tensor/matmul.hpp"
#include "velto-nimbrel-core/models/phi3/rotary.hpp"
#include "platform/tensor/ops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::phi3 {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 24, kLayers = 2, kHeads = 4, kHeadDim = 8;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

struct Variant {
    std::size_t kv_heads = 4;
    bool tied = false;
    std::optional<std::size_t> window;
    std::optional<double> partial;  // partial_rotary_factor
    std::string rope_type = "longrope";  // empty: no rope_scaling
    std::size_t original = 8, max_positions = 32;
};

std::size_t rot_dim(const Variant& v) {
    return static_cast<std::size_t>(static_cast<double>(kHeadDim) * v.partial.value_or(1.0));
}

std::vector<double> factors(const Variant& v, double base) {
    std::vector<double> f;
    for (std::size_t j = 0; j < rot_dim(v) / 2; ++j) f.push_back(base * static_cast<double>(j + 1));
    return f;
}

std::string list(const std::vector<double>& f) {
    std::string s = "[";
    for (std::size_t j = 0; j < f.size(); ++j) s += (j ? ", " : "") + fmt::format("{}", f[j]);
    return s + "]";
}

std::string config_json(const Variant& v) {
    std::string extra;
    if (!v.rope_type.empty())
        extra += fmt::format(R"(, "rope_scaling": {{"type": "{}", "short_factor": {}, "long_factor": {}}})", v.rope_type,
                             list(factors(v, 1.0)), list(factors(v, 2.5)));
    if (v.window) extra += fmt::format(R"(, "sliding_window": {})", *v.window);
    if (v.partial) extra += fmt::format(R"(, "partial_rotary_factor": {})", *v.partial);
    return fmt::format(R"({{"architectures": ["Phi3ForCausalLM"], "vocab_size": {}, "hidden_act": "silu",
        "hidden_size": {}, "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {},
        "num_key_value_heads": {}, "rms_norm_eps": 1e-05, "rope_theta": 10000.0, "bos_token_id": 1,
        "eos_token_id": 32000, "max_position_embeddings": {}, "original_max_position_embeddings": {},
        "tie_word_embeddings": {}{}}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, v.kv_heads, v.max_positions, v.original,
                       v.tied ? "true" : "false", extra);
}

TensorSpecs phi3_specs(const Variant& v) {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}}, {"model.norm.weight", {kHidden}}};
    if (!v.tied) s.push_back({"lm_head.weight", {kVocab, kHidden}});
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.qkv_proj.weight", {(kHeads + 2 * v.kv_heads) * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
        s.push_back({p + "mlp.gate_up_proj.weight", {2 * kInter, kHidden}});
        s.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    }
    return s;
}

// The reference picks a step's tables as the model does: long once the
// step's position entry (the sequence length after it) plus one passes the
// original length.
TorchJob torch_job(const Checkpoint& ck, const Variant& v, const std::vector<std::size_t>& steps) {
    auto in = ck.tensors;
    in.emplace("steps", steps_tensor(steps));
    const bool scaled = !v.rope_type.empty();
    return {in, fmt::format(R"PY(
L, NH, KV, D, ROT, eps, window = {}, {}, {}, {}, {}, 1e-5, {}
ORIG, MAXP, scaled = {}, {}, {}
short_f, long_f = torch.tensor({}), torch.tensor({})
inv = inv_freq(10000.0, ROT)
scale = 1.0 if MAXP <= ORIG else math.sqrt(1 + math.log(MAXP / ORIG) / math.log(ORIG))
use_long, p0 = [], 0
for n in W('steps').long().tolist():
    use_long += [p0 + n + 1 > ORIG] * n
    p0 += n
use_long = torch.tensor(use_long)[None, :, None]
def rot(x):
    if not scaled: return rope(x, inv, pos, ROT)
    return torch.where(use_long, rope(x, inv / long_f, pos, ROT, scale), rope(x, inv / short_f, pos, ROT, scale))
x = W('model.embed_tokens.weight')[ids]
for l in range(L):
    p = f'model.layers.{{l}}.'
    h = rms(x, W(p + 'input_layernorm.weight'), eps)
    qkv = h @ W(p + 'self_attn.qkv_proj.weight').T
    q, k, v = qkv[:, :NH * D], qkv[:, NH * D:(NH + KV) * D], qkv[:, (NH + KV) * D:]
    q, k, v = rot(heads(q, NH)), rot(heads(k, KV)), heads(v, KV)
    x = x + unheads(attend(q, k, v, window)) @ W(p + 'self_attn.o_proj.weight').T
    h = rms(x, W(p + 'post_attention_layernorm.weight'), eps)
    gu = h @ W(p + 'mlp.gate_up_proj.weight').T
    I = gu.shape[-1] // 2
    x = x + (F.silu(gu[:, :I]) * gu[:, I:]) @ W(p + 'mlp.down_proj.weight').T
x = rms(x, W('model.norm.weight'), eps)
head = W('lm_head.weight') if has('lm_head.weight') else W('model.embed_tokens.weight')
o['logits'] = x @ head.T
)PY",
        kLayers, kHeads, v.kv_heads, kHeadDim, rot_dim(v), v.window ? std::to_string(*v.window) : "None", v.original,
        v.max_positions, scaled ? "True" : "False", list(factors(v, 1.0)), list(factors(v, 2.5)))};
}

std::unique_ptr<Phi3Model> build(const Variant& v, const ShardedWeights& w,
                                 AttentionImplementation attention = AttentionImplementation::Eager) {
    return phi3_model_new(config_json(v), w, LoadingMetadata{}, attention);
}

TEST(Phi3Model, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"longrope, grouped heads", {.kv_heads = 2}, DType::F32, 1e-4f},
        {"longrope, window 4, half rotated", {.window = 4, .partial = 0.5}, DType::F32, 1e-4f},
        {"no scaling, tied", {.tied = true, .rope_type = ""}, DType::F32, 1e-4f},
        {"longrope, window 4, bf16", {.kv_heads = 2, .window = 4}, DType::BF16, 6e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(phi3_specs(c.v), 11)));
        for (const auto& steps : kSchedules) jobs.push_back(torch_job(*cks.back(), c.v, steps));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    std::size_t job = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        for (const auto& steps : kSchedules) {
            SCOPED_TRACE(fmt::format("first step {}", steps.front()));
            const Tensor& ref = (*refs)[job++];
            const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
            auto m = build(cases[n].v, cks[n]->weights(cases[n].dtype));
            EXPECT_LE(max_abs_diff(run_steps(*m, kIds, steps), ref), cases[n].tolerance * scale);
        }
    }
}

TEST(Phi3Model, WindowMakesEveryLayerCacheRotate) {
    const Variant v{.window = 4};
    const Checkpoint ck(random_tensors(phi3_specs(v), 2));
    auto m = build(v, ck.weights(DType::F32));
    run_steps(*m, kIds, {6, 1, 1});
    auto caches = m->cache().normal();
    for (const auto& c : caches->caches) {
        ASSERT_TRUE(c.as_rotating());
        EXPECT_EQ(c.current_k()->dim(2), 4u);
    }
    EXPECT_EQ(m->layers[1].self_attn.params.sliding_window, std::optional<std::size_t>(4));
}

TEST(Phi3Model, ConfigurationErrorsComeBeforeAnyWeightIsRead) {
    struct Bad {
        std::string config;
        std::string message;
    };
    std::string no_original = config_json({});
    no_original.replace(no_original.find("\"original_max_position_embeddings\": 8,"), 39, "");
    std::string zero_heads = config_json({});
    zero_heads.replace(zero_heads.find("\"num_attention_heads\": 4"), 24, "\"num_attention_heads\": 0");
    const Bad cases[] = {
        {no_original, "missing field `original_max_position_embeddings`"},
        {zero_heads, "num_attention_heads must be at least 1, got 0"},
    };
    for (const Bad& b : cases) {
        std::vector<std::string> read;
        try {
            phi3_model_new(b.config, recorded(phi3_specs({}), &read), LoadingMetadata{},
                           AttentionImplementation::Eager);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(read.empty());
    }
}

TEST(Phi3Model, ConstructionRefusals) {
    struct Bad {
        Variant v;
        TensorSpecs specs;
        AttentionImplementation attention;
        std::string message;
        bool layer_weights_read;
    };
    TensorSpecs missing = phi3_specs({}), misshaped = phi3_specs({});
    std::erase_if(missing, [](const auto& s) { return s.first == "model.layers.1.input_layernorm.weight"; });
    for (auto& s : misshaped)
        if (s.first == "model.layers.0.self_attn.qkv_proj.weight") s.second = Shape{3 * kHeads * kHeadDim - 1, kHidden};
    const Bad cases[] = {
        {{}, phi3_specs({}), AttentionImplementation::PagedAttention,
         "Paged attention requires the CUDA or Metal feature flags.", false},
        {{.rope_type = "linear"}, phi3_specs({}), AttentionImplementation::Eager, "Expected either `su` or `yarn` RoPE",
         false},
        {{}, missing, AttentionImplementation::Eager, "model.layers.1.input_layernorm.weight", true},
        {{}, misshaped, AttentionImplementation::Eager, "model.layers.0.self_attn.qkv_proj.weight", true},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message);
        std::vector<std::string> read;
        try {
            build(b.v, recorded(b.specs, &read), b.attention);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        bool layer_read = false;
        for (const auto& n : read) layer_read = layer_read || n.find("model.layers.") != std::string::npos;
        EXPECT_EQ(layer_read, b.layer_weights_read);
    }
}

TEST(Phi3Model, ShapeAndListsOfTheRealMiniConfiguration) {
    const std::string text = base::read_file(std::string(PV_SOURCE_DIR) +
                                             "/velto-nimbrel-core/models/phi3/tests/phi-3.5-mini-instruct.json");
    const Config cfg = json::read<Config>(text);
    // Shapes only: the real sizes are read by a two-layer checkpoint of tiny width.
    Config tiny = cfg;
    tiny.hidden_size = 96;  // 32 heads of 3
    tiny.num_hidden_layers = 1;
    tiny.intermediate_size = 16;
    tiny.vocab_size = 8;
    tiny.rope_scaling.reset();
    TensorSpecs specs{{"model.embed_tokens.weight", {8, 96}},
                      {"model.norm.weight", {96}},
                      {"lm_head.weight", {8, 96}},
                      {"model.layers.0.self_attn.qkv_proj.weight", {3 * 96, 96}},
                      {"model.layers.0.self_attn.o_proj.weight", {96, 96}},
                      {"model.layers.0.mlp.gate_up_proj.weight", {32, 96}},
                      {"model.layers.0.mlp.down_proj.weight", {96, 16}},
                      {"model.layers.0.input_layernorm.weight", {96}},
                      {"model.layers.0.post_attention_layernorm.weight", {96}}};
    std::vector<std::string> read;
    auto m = phi3_model_new(tiny, recorded(specs, &read), LoadingMetadata{}, AttentionImplementation::Eager);
    const ModelShapeRecord& s = m->shape_summary().record();
    EXPECT_EQ(s.max_seq_len, 131072u);
    EXPECT_EQ(s.kv_head_count, 32u);
    EXPECT_EQ(s.sliding_window, std::optional<std::size_t>(262144));
    EXPECT_EQ(m->layers[0].self_attn.params.kv_groups, 1u);
    // The real head width: 3072 / 32 = 96, scale 1 / sqrt(96).
    EXPECT_NEAR(attention_params(32, 32, cfg.hidden_size / cfg.num_attention_heads, std::nullopt).score_scale,
                0.10206207f, 1e-7);
    const auto q = m->quantizable_layers();
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[1].slot, &m->layers[0].self_attn.qkv_proj);
    EXPECT_EQ(q[2].slot, &m->layers[0].self_attn.o_proj);
    EXPECT_EQ(q[4].layer, std::optional<std::size_t>(0));
    EXPECT_EQ(m->residual_tensors().size(), 4u);
    // The real config's rotary: 48 factors per list, long tables present.
    const auto rope = phi_rotary_embedding(DType::F32, cfg, tensor::Device::cpu());
    EXPECT_TRUE(rope.long_cos);
    EXPECT_EQ(rope.short_cos.dim(1), 48u);
}

TEST(Phi3Model, MlpWeightDeltasReplaceOnlyTheGivenLayers) {
    tensor::Generator g(4);
    const Tensor gu = tensor::randn({2 * 3, 4}, 0, 1, DType::F32, &g);
    const Tensor down = tensor::randn({4, 3}, 0, 1, DType::F32, &g);
    const Phi3Mlp mlp(layers::Activation{layers::Activation::Kind::Silu}, 4, 3,
                      velto_nimbrel_quant::UnquantLinear::create(gu), velto_nimbrel_quant::UnquantLinear::create(down));
    const Tensor d = tensor::ones({4, 3}, DType::F32);
    const auto changed = mlp.with_added_deltas({std::nullopt, d});
    auto* p = dynamic_cast<Phi3Mlp*>(changed.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->gate_up_proj(), mlp.gate_up_proj());
    EXPECT_NE(p->down_proj(), mlp.down_proj());
    EXPECT_EQ(max_abs_diff(p->down_proj()->dequantize_weight(), down + d), 0.0f);
    EXPECT_EQ(max_abs_diff(mlp.down_proj()->dequantize_weight(), down), 0.0f);
    EXPECT_EQ(p->params(), (std::vector<std::size_t>{4, 3}));
    // act(gate) · up over the halves of one product.
    const Tensor x = tensor::randn({2, 4}, 0, 1, DType::F32, &g);
    const Tensor y = tensor::matmul(x, gu.t());
    const Tensor z = tensor::matmul(tensor::mul(tensor::silu(y.narrow(1, 0, 3)), y.narrow(1, 3, 3)), down.t());
    EXPECT_LT(max_abs_diff(mlp.forward(x), z), 1e-5f);
}

TEST(Phi3Model, InSituQ4KQuantisesEveryListedProjection) {
    // Widths of whole 256-value blocks; the preset's list: the head, qkv, o, gate-up and down projections.
    const std::string cfg_text = R"({"architectures": ["Phi3ForCausalLM"], "vocab_size": 64, "hidden_act": "silu",
        "hidden_size": 256, "intermediate_size": 256, "num_hidden_layers": 2, "num_attention_heads": 4,
        "num_key_value_heads": 4, "rms_norm_eps": 1e-05, "rope_theta": 10000.0, "max_position_embeddings": 64,
        "original_max_position_embeddings": 64, "sliding_window": 32, "tie_word_embeddings": false})";
    TensorSpecs specs{{"model.embed_tokens.weight", {64, 256}}, {"model.norm.weight", {256}}, {"lm_head.weight", {64, 256}}};
    for (std::size_t l = 0; l < 2; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        specs.push_back({p + "self_attn.qkv_proj.weight", {768, 256}});
        specs.push_back({p + "self_attn.o_proj.weight", {256, 256}});
        specs.push_back({p + "mlp.gate_up_proj.weight", {512, 256}});
        specs.push_back({p + "mlp.down_proj.weight", {256, 256}});
        specs.push_back({p + "input_layernorm.weight", {256}});
        specs.push_back({p + "post_attention_layernorm.weight", {256}});
    }
    const Checkpoint ck(random_tensors(specs, 29));
    const std::vector<std::uint32_t> ids{1, 5, 9, 13, 2, 7};
    auto plain = phi3_model_new(cfg_text, ck.weights(DType::BF16), LoadingMetadata{}, AttentionImplementation::Eager);
    const Tensor want = run_steps(*plain, ids, {6});
    std::unique_ptr<Phi3Model> m;
    {
        std::vector<velto_nimbrel_quant::Pattern> list;
        for (const char* p : {R"(lm_head\.(weight|bias)$)", R"(layers\.(\d+)\.self_attn\.qkv_proj\.(weight|bias)$)",
                              R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
                              R"(layers\.(\d+)\.mlp\.gate_up_proj\.(weight|bias)$)",
                              R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)"})
            list.emplace_back(p);
        velto_nimbrel_quant::LoadScope scope(velto_nimbrel_quant::IsqSettingsRequest{
            velto_nimbrel_quant::IsqType::Q4K, std::move(list), {}, nullptr});
        m = phi3_model_new(cfg_text, ck.weights(DType::BF16), LoadingMetadata{}, AttentionImplementation::Eager);
        scope.finish();
    }
    const auto layers = m->quantizable_layers();
    ASSERT_EQ(layers.size(), 9u);
    for (const auto& l : layers) EXPECT_EQ((*l.slot)->name(), "gguf") << (*l.slot)->debug_string();
    const Tensor got = run_steps(*m, ids, {6});
    // 4.5-bit weights in every layer of a random (chaotic) network: the logits
    // keep their direction (an unrelated answer is off by more than 1.0).
    const auto a = got.to_dtype(DType::F32).contiguous().to_vec<float>(), b = want.to_dtype(DType::F32).contiguous().to_vec<float>();
    double err = 0, ref = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        err += (a[j] - b[j]) * (a[j] - b[j]);
        ref += b[j] * b[j];
    }
    EXPECT_LT(std::sqrt(err / ref), 0.5);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi3
