#include "velto-nimbrel-core/models/phi3_5_moe/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

namespace velto_nimbrel_core::models::phi3_5_moe {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kInter = 16, kLayers = 2, kHeads = 4, kKv = 2, kHeadDim = 8,
                      kExperts = 4;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};
const std::vector<std::vector<std::size_t>> kSchedules{
    {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)};

TEST(Phi35MoeRouter, WorkedRows) {
    struct Row {
        std::vector<float> scores;
        std::vector<std::uint32_t> experts;
        std::vector<float> weights;
    };
    const Row rows[] = {
        {{3.0f, 2.99f, 0.0f, -1.0f}, {0, 1}, {0.50250f, 1.0f}},
        {{2.0f, 1.9f, -1.0f, 0.5f}, {0, 1}, {1.0f, 1.0f}},
        {{-1.0f, -2.0f, -3.0f, -4.0f}, {0, 1}, {0.64391f, 0.66524f}},
        {{1.0f, 1.0f, 0.5f, 0.0f}, {0, 1}, {0.5f, 1.0f}},
    };
    for (const Row& r : rows) {
        const Routing out = phi3_5_moe_sparse_mixer(tensor::from_vector(r.scores, Shape{1, 4}), 0.01);
        EXPECT_EQ(out.selected_experts.to_vec<std::uint32_t>(), r.experts) << r.scores[0];
        const auto w = out.routing_weights.to_vec<float>();
        for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(w[j], r.weights[j], 1e-5f) << r.scores[0] << " slot " << j;
    }
    // eps 0: every expert below a positive top is masked.
    const Routing zero = phi3_5_moe_sparse_mixer(tensor::from_vector(std::vector<float>{0.5f, 2.0f, 1.0f, 0.9f}, Shape{1, 4}), 0.0);
    EXPECT_EQ(zero.selected_experts.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(zero.routing_weights.to_vec<float>(), (std::vector<float>{1.0f, 1.0f}));
}

// A layer that counts its forwards and passes its input through.
class CountingLayer final : public velto_nimbrel_quant::QuantMethod {
public:
    explicit CountingLayer(std::atomic<int>* calls) : calls_(calls) {}
    std::string debug_string() const override { return "CountingLayer"; }
    std::string_view name() const override { return "counting"; }
    Tensor dequantize_weight() const override { return tensor::zeros({1}, DType::F32); }
    Tensor forward(const Tensor& x) const override {
        ++*calls_;
        return x;
    }
    std::pair<DType, tensor::Device> dtype_and_device() const override { return {DType::F32, tensor::Device::cpu()}; }
    velto_nimbrel_quant::QuantMethodHandle add_delta_w(const Tensor&) const override { return nullptr; }
    velto_nimbrel_quant::QuantMethodHandle apply_isq(velto_nimbrel_quant::QuantMethodHandle self,
                                                     std::optional<velto_nimbrel_quant::IsqType>,
                                                     const tensor::Device&, velto_nimbrel_quant::IsqCounter&,
                                                     std::optional<std::vector<float>>,
                                                     velto_nimbrel_quant::QuantizeOntoGuard) const override {
        return self;
    }

private:
    std::atomic<int>* calls_;
};

TEST(Phi35MoeSparseBlock, EachTokenRunsExactlyTwoExperts) {
    constexpr std::size_t kMany = 16, kH = 4;
    std::vector<std::atomic<int>> calls(kMany);
    Phi35MoeSparseBlock block;
    tensor::Generator g(3);
    block.gate = layers::Linear{tensor::randn({kMany, kH}, 0, 1, DType::F32, &g), std::nullopt};
    for (std::size_t e = 0; e < kMany; ++e) {
        auto l = std::make_shared<CountingLayer>(&calls[e]);
        block.experts.push_back({layers::Activation{layers::Activation::Kind::Silu}, l, l, l});
    }
    block.num_experts = kMany;
    block.router_jitter_noise = 0;
    const Tensor one = tensor::randn({1, 1, kH}, 0, 1, DType::F32, &g);
    block.forward(one);
    int ran = 0;
    for (auto& c : calls) ran += c.load() > 0;
    EXPECT_EQ(ran, 2);  // a decode token: two experts, the other 14 skipped
    for (auto& c : calls) c = 0;
    block.forward(tensor::randn({1, 5, kH}, 0, 1, DType::F32, &g));
    for (auto& c : calls) EXPECT_TRUE(c.load() == 0 || c.load() == 3) << "each expert runs once on its tokens";
}

struct Variant {
    bool attention_bias = true;
    bool lm_head_bias = true;
    std::optional<std::size_t> window;
};

std::string config_json(const Variant& v) {
    return fmt::format(R"({{"architectures": ["PhiMoEForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "hidden_act": "silu", "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "max_position_embeddings": 32,
        "original_max_position_embeddings": 8, "rope_scaling": {{"type": "longrope", "short_factor": [1.0, 1.5, 2.0, 3.0],
        "long_factor": [2.0, 4.0, 6.0, 8.0], "short_mscale": 1.1, "long_mscale": 1.3}},
        "sliding_window": {}, "attention_bias": {}, "lm_head_bias": {}, "num_local_experts": {},
        "num_experts_per_tok": 4, "router_jitter_noise": 0.01, "tie_word_embeddings": false}})",
                       kVocab, kHidden, kInter, kLayers, kHeads, kKv, v.window ? std::to_string(*v.window) : "null",
                       v.attention_bias ? "true" : "false", v.lm_head_bias ? "true" : "false", kExperts);
}

TensorSpecs specs(const Variant& v) {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"model.norm.bias", {kHidden}},
                  {"lm_head.weight", {kVocab, kHidden}},
                  {"lm_head.bias", {kVocab}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        auto linear = [&](const std::string& n, std::size_t out, std::size_t in) {
            s.push_back({p + n + ".weight", {out, in}});
            s.push_back({p + n + ".bias", {out}});  // read only with attention_bias
        };
        linear("self_attn.q_proj", kHeads * kHeadDim, kHidden);
        linear("self_attn.k_proj", kKv * kHeadDim, kHidden);
        linear("self_attn.v_proj", kKv * kHeadDim, kHidden);
        linear("self_attn.o_proj", kHidden, kHeads * kHeadDim);
        for (const char* n : {"input_layernorm", "post_attention_layernorm"}) {
            s.push_back({p + n + ".weight", {kHidden}});
            s.push_back({p + n + ".bias", {kHidden}});
        }
        s.push_back({p + "block_sparse_moe.gate.weight", {kExperts, kHidden}});
        for (std::size_t e = 0; e < kExperts; ++e) {
            const std::string x = fmt::format("{}block_sparse_moe.experts.{}.", p, e);
            s.push_back({x + "w1.weight", {kInter, kHidden}});
            s.push_back({x + "w3.weight", {kInter, kHidden}});
            s.push_back({x + "w2.weight", {kHidden, kInter}});
        }
    }
    return s;
}

TorchJob torch_job(const Checkpoint& ck, const Variant& v, const std::vector<std::size_t>& steps) {
    auto in = ck.tensors;
    in.emplace("steps", steps_tensor(steps));
    return {in, fmt::format(R"PY(
L, NH, KV, D, eps, window, E, AB, HB = {}, {}, {}, {}, 1e-5, {}, {}, {}, {}
ORIG, short_f, long_f = 8, torch.tensor([1.0, 1.5, 2.0, 3.0]), torch.tensor([2.0, 4.0, 6.0, 8.0])
inv = inv_freq(10000.0, D)
use_long, p0 = [], 0
for n in W('steps').long().tolist():
    use_long += [p0 + n + 1 > ORIG] * n
    p0 += n
use_long = torch.tensor(use_long)[None, :, None]
def rot(x): return torch.where(use_long, rope(x, inv / long_f, pos, D, 1.3), rope(x, inv / short_f, pos, D, 1.1))
def ln(x, n): return F.layer_norm(x, (x.shape[-1],), W(n + '.weight'), W(n + '.bias'), eps)
def lin(x, n, bias): return x @ W(n + '.weight').T + (W(n + '.bias') if bias else 0)
def pick(S, base, cut):
    sel = S.argmax(-1, keepdim=True)
    top = S.gather(-1, sel)
    gap = (top - base) / torch.minimum(base.abs(), top)
    P = S.masked_fill(gap > cut, float('-inf')).softmax(-1)
    return sel, P.gather(-1, sel)
def router(S, jitter):
    cut = 2 * jitter
    s1, w1 = pick(S, S, cut)
    S2 = S.scatter(-1, s1, float('-inf'))
    s2, w2 = pick(S2, S, cut)
    return torch.cat([s1, s2], -1), torch.cat([w1, w2], -1)
x = W('model.embed_tokens.weight')[ids]
for l in range(L):
    p = f'model.layers.{{l}}.'
    h = ln(x, p + 'input_layernorm')
    q = rot(heads(lin(h, p + 'self_attn.q_proj', AB), NH))
    k = rot(heads(lin(h, p + 'self_attn.k_proj', AB), KV))
    v = heads(lin(h, p + 'self_attn.v_proj', AB), KV)
    x = x + lin(unheads(attend(q, k, v, window)), p + 'self_attn.o_proj', AB)
    h = ln(x, p + 'post_attention_layernorm')
    sel, w = router(h @ W(p + 'block_sparse_moe.gate.weight').T, 0.01)
    out = torch.zeros_like(h)
    for t in range(h.shape[0]):
        for j in range(2):
            e = f'{{p}}block_sparse_moe.experts.{{int(sel[t, j])}}.'
            y = (F.silu(h[t] @ W(e + 'w1.weight').T) * (h[t] @ W(e + 'w3.weight').T)) @ W(e + 'w2.weight').T
            out[t] += w[t, j] * y
    x = x + out
x = ln(x, 'model.norm')
o['logits'] = lin(x, 'lm_head', HB)
)PY", kLayers, kHeads, kKv, kHeadDim, v.window ? std::to_string(*v.window) : "None", kExperts,
                            v.attention_bias ? "True" : "False", v.lm_head_bias ? "True" : "False")};
}

TEST(Phi35MoeModel, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        Variant v;
        DType dtype;
        float tolerance;
    };
    const Case cases[] = {
        {"biases, mscales, window 4", {.window = 4}, DType::F32, 1e-4f},
        {"no biases, bf16", {.attention_bias = false, .lm_head_bias = false}, DType::BF16, 8e-2f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (const Case& c : cases) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(specs(c.v), 23)));
        for (const auto& steps : kSchedules) jobs.push_back(torch_job(*cks.back(), c.v, steps));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    std::size_t job = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        for (const auto& steps : kSchedules) {
            const Tensor& ref = (*refs)[job++];
            const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
            auto m = phi3_5_moe_model_new(config_json(cases[n].v), cks[n]->weights(cases[n].dtype), LoadingMetadata{},
                                          AttentionImplementation::Eager);
            const Tensor got = run_steps(*m, kIds, steps);
            EXPECT_LE(max_abs_diff(got, ref), cases[n].tolerance * scale) << "first step " << steps.front();
        }
    }
}

TEST(Phi35MoeModel, ListsAndRefusals) {
    std::vector<std::string> read;
    auto m = phi3_5_moe_model_new(config_json({.attention_bias = false}), recorded(specs({}), &read), LoadingMetadata{},
                                  AttentionImplementation::Eager);
    for (const auto& n : read) EXPECT_EQ(n.find("self_attn.q_proj.bias"), std::string::npos) << n;
    EXPECT_EQ(m->quantizable_layers().size(), 1 + kLayers * (4 + 3 * kExperts));
    EXPECT_EQ(m->quantizable_layers_experts_only().size(), 1 + kLayers * 3 * kExperts);
    EXPECT_EQ(m->residual_tensors().size(), 3 + kLayers * 5);
    EXPECT_EQ(m->residual_tensors_experts_only()->size(), 3 + kLayers * 9);
    EXPECT_FALSE(m->amoe_supported());

    std::string no_jitter = config_json({});
    no_jitter.replace(no_jitter.find("\"router_jitter_noise\": 0.01,"), 28, "");
    std::string tied = config_json({});
    tied.replace(tied.find("\"tie_word_embeddings\": false"), 28, "\"tie_word_embeddings\": true");
    TensorSpecs no_norm_bias = specs({});
    std::erase_if(no_norm_bias, [](const auto& s) { return s.first == "model.norm.bias"; });
    TensorSpecs no_gate = specs({});
    std::erase_if(no_gate, [](const auto& s) { return s.first == "model.layers.1.block_sparse_moe.gate.weight"; });
    struct Bad {
        std::string config;
        TensorSpecs specs;
        AttentionImplementation attention;
        std::string message;
    };
    const Bad cases[] = {
        {no_jitter, specs({}), AttentionImplementation::Eager, "missing field `router_jitter_noise`"},
        {tied, specs({}), AttentionImplementation::Eager, "tie_word_embeddings"},
        {config_json({}), no_norm_bias, AttentionImplementation::Eager, "model.norm.bias"},
        {config_json({}), no_gate, AttentionImplementation::Eager, "model.layers.1.block_sparse_moe.gate.weight"},
        {config_json({}), specs({}), AttentionImplementation::PagedAttention,
         "Paged attention requires the CUDA or Metal feature flags."},
    };
    for (const Bad& b : cases) {
        try {
            phi3_5_moe_model_new(b.config, recorded(b.specs, &read), LoadingMetadata{}, b.attention);
            ADD_FAILURE() << "built: " << b.message;
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi3_5_moe
