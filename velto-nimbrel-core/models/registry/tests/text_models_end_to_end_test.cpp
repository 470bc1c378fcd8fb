// Tiny random Qwen2-, Phi-3- and StarCoder2-shaped checkpoints, each with its config.json
// and tokenizer in a fake hub repository, load through the normal loader and
// the registered constructors; their greedy decodes through engine steps are
// what PyTorch transcriptions of the same files predict at every position.
// An X-LoRA set over a tiny Phi-3 loads through the same road.

#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/models/phi3/tests/xlora_reference.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/text_estimates.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sampler.hpp"
#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace velto_nimbrel_core::models {
namespace {

namespace fs = std::filesystem;
using namespace models::testing;
using velto_nimbrel_core::pipeline::normal::LocalModelPaths;
using velto_nimbrel_core::pipeline::testing::F32Request;
using velto_nimbrel_core::pipeline::testing::tokenizer_json;

constexpr std::size_t kVocab = 48, kHidden = 32, kInter = 48, kLayers = 2, kHeads = 4, kKv = 2, kHeadDim = 8;
constexpr int kSteps = 8;

const char* kQwen2Config = R"({"architectures": ["Qwen2ForCausalLM"], "vocab_size": 48, "hidden_size": 32,
    "intermediate_size": 48, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
    "max_position_embeddings": 64, "rope_theta": 10000.0, "rms_norm_eps": 1e-6, "hidden_act": "silu",
    "sliding_window": null, "use_sliding_window": false, "max_window_layers": 1, "tie_word_embeddings": false})";

TensorSpecs qwen2_specs() {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"lm_head.weight", {kVocab, kHidden}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.q_proj.bias", {kHeads * kHeadDim}});
        for (const char* kv : {"k_proj", "v_proj"}) {
            s.push_back({p + "self_attn." + kv + ".weight", {kKv * kHeadDim, kHidden}});
            s.push_back({p + "self_attn." + kv + ".bias", {kKv * kHeadDim}});
        }
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
        s.push_back({p + "mlp.gate_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.up_proj.weight", {kInter, kHidden}});
        s.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    }
    return s;
}

TorchJob qwen2_job(const std::map<std::string, Tensor>& tensors) {
    return {tensors, fmt::format(R"PY(
L, NH, KV, D, eps = {}, {}, {}, {}, 1e-6
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(10000.0, D)
for l in range(L):
    p = f'model.layers.{{l}}.self_attn.'
    def proj(n, h): return h @ W(p + n + '.weight').T + W(p + n + '.bias')
    h = rms(x, W(f'model.layers.{{l}}.input_layernorm.weight'), eps)
    q, k, v = heads(proj('q_proj', h), NH), heads(proj('k_proj', h), KV), heads(proj('v_proj', h), KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + unheads(attend(q, k, v, None)) @ W(p + 'o_proj.weight').T
    m = f'model.layers.{{l}}.mlp.'
    h = rms(x, W(f'model.layers.{{l}}.post_attention_layernorm.weight'), eps)
    x = x + (F.silu(h @ W(m + 'gate_proj.weight').T) * (h @ W(m + 'up_proj.weight').T)) @ W(m + 'down_proj.weight').T
x = rms(x, W('model.norm.weight'), eps)
o['logits'] = x @ W('lm_head.weight').T
)PY", kLayers, kHeads, kKv, kHeadDim)};
}


std::unique_ptr<Sequence> make_sequence(std::vector<std::uint32_t> prompt, const Pipeline& p, std::size_t id,
                                        ResponseSender tx, std::shared_ptr<SequenceGroup> group) {
    SequenceParams s;
    s.tokens = std::move(prompt);
    s.prompt = "prompt";
    s.id = id;
    s.layers = kLayers;
    s.response_sender = std::move(tx);
    s.sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    s.group = std::move(group);
    s.max_len = 64;
    auto seq = std::make_unique<Sequence>(std::move(s));
    seq->set_state(SequenceState::running_completion());
    return seq;
}

// A prompt step then completion steps, greedy (the sampler's defaults).
std::vector<std::uint32_t> greedy(Pipeline& p, const std::vector<std::uint32_t>& prompt) {
    auto [tx, rx] = runtime::channel<Response>(256);
    auto group = std::make_shared<SequenceGroup>(1, std::nullopt, false, false);
    auto seq = make_sequence(prompt, p, 0, tx, group);
    std::vector<Sequence*> seqs{seq.get()};
    PrefixCacher cacher(16, true, false);
    for (int step = 0; step < kSteps; ++step)
        p.step(seqs, step == 0, false, cacher, true, make_sampling_rng(1),
               step == 0 ? DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()}
                         : DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()});
    return seq->tokens();
}

const std::vector<std::uint32_t> kPrompt{1, 17, 39, 5, 9, 30};

// The checkpoint as a fake hub repository "tiny/model", loaded by the
// automatic text loader (the architecture from config.json), then decoded
// greedily from `kPrompt`.
std::vector<std::uint32_t> hub_decode(const std::string& config, const std::map<std::string, Tensor>& tensors,
                                      std::size_t vocab, NormalLoaderKind kind, ModelShapeRecord shape,
                                      device_map::DeviceMapChoice map = device_map::ManualDeviceMap{}) {
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_TOKEN", std::nullopt);
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    const fs::path repo = dir / "repos" / "tiny" / "model";
    fs::create_directories(repo);
    pv_testing::write_text(repo / "config.json", config);
    pv_testing::write_text(repo / "tokenizer.json", tokenizer_json(vocab));
    pv_testing::write_text(repo / "tokenizer_config.json", R"({"bos_token": "<s>", "chat_template": "{{ x }}"})");
    pv_testing::write_text(repo / "generation_config.json", R"({"eos_token_id": 2})");
    tensor::save_safetensors(tensors, repo / "model.safetensors");

    // The loader plans from the built-in size estimates of the kind.
    {
        const auto summary = builtin_text_estimates(kind)->model_shape(config);
        const ModelShapeRecord got = dynamic_cast<const ModelShape&>(*summary).record();
        EXPECT_EQ(got.sliding_window, shape.sliding_window);
        EXPECT_EQ(got.max_seq_len, shape.max_seq_len);
        EXPECT_EQ(got.num_layers, shape.num_layers);
        EXPECT_EQ(got.kv_head_count, shape.kv_head_count);
        EXPECT_EQ(got.key_width, shape.key_width);
    }
    fake_hub::FakeHub fake({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", fake.endpoint());
    pipeline::normal::NormalLoaderBuilder b({}, std::nullopt, std::nullopt, "tiny/model", false, std::nullopt);
    std::unique_ptr<Loader> loader = std::move(b).build(std::optional<NormalLoaderKind>{});
    std::optional<paged_attention::PagedCacheConfig> paged;
    F32Request f32;
    SharedPipeline shared = loader->load_from_hub(std::nullopt, utils::TokenSource{utils::TokenSource::NoToken{}}, f32,
                                                  tensor::Device::cpu(), true, map, std::nullopt, paged);
    auto guard = shared->lock();
    return greedy(*guard, kPrompt);
}

// Every generated token is the reference's argmax at the position before it.
void expect_greedy(const std::vector<std::uint32_t>& tokens, const Tensor& logits, std::size_t vocab) {
    ASSERT_EQ(tokens.size(), kPrompt.size() + kSteps);
    const auto v = logits.to_dtype(DType::F32).contiguous().to_vec<float>();
    ASSERT_EQ(v.size(), (tokens.size() - 1) * vocab);
    for (std::size_t t = kPrompt.size() - 1; t + 1 < tokens.size(); ++t) {
        const auto row = v.begin() + static_cast<std::ptrdiff_t>(t * vocab);
        const auto best = static_cast<std::uint32_t>(std::max_element(row, row + vocab) - row);
        EXPECT_EQ(tokens[t + 1], best) << "position " << t;
    }
}

TEST(TextModelsEndToEnd, Qwen2FromAFakeHubDecodesAsTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto tensors = random_tensors(qwen2_specs(), 11);
    const auto tokens = hub_decode(kQwen2Config, tensors, kVocab, NormalLoaderKind::Qwen2,
                                   {.max_seq_len = 64, .num_layers = kLayers, .hidden_size = kHidden,
                                    .kv_head_count = kKv, .attn_head_count = kHeads, .key_width = kHeadDim,
                                    .value_width = kHeadDim});
    const auto refs = run_torch_jobs({qwen2_job(tensors)}, std::vector<std::uint32_t>(tokens.begin(), tokens.end() - 1));
    ASSERT_TRUE(refs);
    expect_greedy(tokens, (*refs)[0], kVocab);
}


// Phi-3 with longrope (original length 8: the decode passes it), a window of 4
// and grouped heads.
constexpr std::size_t kPhiVocab = 40, kPhiInter = 24, kPhiKv = 2;
const char* kPhi3Config = R"({"architectures": ["Phi3ForCausalLM"], "vocab_size": 40, "hidden_act": "silu",
    "hidden_size": 32, "intermediate_size": 24, "num_hidden_layers": 2, "num_attention_heads": 4,
    "num_key_value_heads": 2, "rms_norm_eps": 1e-05, "rope_theta": 10000.0, "bos_token_id": 1,
    "eos_token_id": 2, "max_position_embeddings": 32, "original_max_position_embeddings": 8,
    "tie_word_embeddings": false, "sliding_window": 4,
    "rope_scaling": {"type": "longrope", "short_factor": [1, 2, 3, 4], "long_factor": [2.5, 5, 7.5, 10]}})";

TensorSpecs phi3_specs() {
    TensorSpecs s{{"model.embed_tokens.weight", {kPhiVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"lm_head.weight", {kPhiVocab, kHidden}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.qkv_proj.weight", {(kHeads + 2 * kPhiKv) * kHeadDim, kHidden}});
        s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
        s.push_back({p + "mlp.gate_up_proj.weight", {2 * kPhiInter, kHidden}});
        s.push_back({p + "mlp.down_proj.weight", {kHidden, kPhiInter}});
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    }
    return s;
}

// A step's rotary tables are the long ones once its position entry (the
// sequence length after it) plus one passes the original length.
TorchJob phi3_job(std::map<std::string, Tensor> tensors, const std::vector<std::size_t>& steps) {
    tensors.emplace("steps", steps_tensor(steps));
    return {std::move(tensors), fmt::format(R"PY(
L, NH, KV, D, ROT, eps, window = {}, {}, {}, {}, {}, 1e-5, 4
ORIG, MAXP = 8, 32
short_f, long_f = torch.tensor([1., 2., 3., 4.]), torch.tensor([2.5, 5., 7.5, 10.])
inv = inv_freq(10000.0, ROT)
scale = math.sqrt(1 + math.log(MAXP / ORIG) / math.log(ORIG))
use_long, p0 = [], 0
for n in W('steps').long().tolist():
    use_long += [p0 + n + 1 > ORIG] * n
    p0 += n
use_long = torch.tensor(use_long)[None, :, None]
def rot(x):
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
o['logits'] = x @ W('lm_head.weight').T
)PY", kLayers, kHeads, kPhiKv, kHeadDim, kHeadDim)};
}

TEST(TextModelsEndToEnd, Phi3FromAFakeHubDecodesAsTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto tensors = random_tensors(phi3_specs(), 5);
    const auto tokens = hub_decode(kPhi3Config, tensors, kPhiVocab, NormalLoaderKind::Phi3,
                                   {.sliding_window = 4, .max_seq_len = 32, .num_layers = kLayers,
                                    .hidden_size = kHidden, .kv_head_count = kPhiKv, .attn_head_count = kHeads,
                                    .key_width = kHeadDim, .value_width = kHeadDim});
    // The engine's schedule: the prompt at once, then one token per step.
    std::vector<std::size_t> steps{kPrompt.size()};
    steps.resize(kSteps, 1);
    const auto refs =
        run_torch_jobs({phi3_job(tensors, steps)}, std::vector<std::uint32_t>(tokens.begin(), tokens.end() - 1));
    ASSERT_TRUE(refs);
    expect_greedy(tokens, (*refs)[0], kPhiVocab);
}

// StarCoder2 with biases, grouped heads and a window of 4, loaded with no
// kind named and an automatic device map.
constexpr std::size_t kScVocab = 44, kScInter = 40;
const char* kStarcoder2Config = R"({"architectures": ["Starcoder2ForCausalLM"], "vocab_size": 44,
    "hidden_size": 32, "intermediate_size": 40, "num_hidden_layers": 2, "num_attention_heads": 4,
    "num_key_value_heads": 2, "hidden_act": "gelu_pytorch_tanh", "max_position_embeddings": 64,
    "norm_epsilon": 1e-05, "rope_theta": 999999.4420358813, "use_bias": true, "sliding_window": 4,
    "bos_token_id": 1, "eos_token_id": 2})";

TensorSpecs starcoder2_specs() {
    TensorSpecs s{{"model.embed_tokens.weight", {kScVocab, kHidden}},
                  {"model.norm.weight", {kHidden}},
                  {"model.norm.bias", {kHidden}}};
    auto linear = [&](const std::string& n, std::size_t out, std::size_t in) {
        s.push_back({n + ".weight", {out, in}});
        s.push_back({n + ".bias", {out}});
    };
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        linear(p + "self_attn.q_proj", kHeads * kHeadDim, kHidden);
        linear(p + "self_attn.k_proj", kKv * kHeadDim, kHidden);
        linear(p + "self_attn.v_proj", kKv * kHeadDim, kHidden);
        linear(p + "self_attn.o_proj", kHidden, kHeads * kHeadDim);
        linear(p + "mlp.c_fc", kScInter, kHidden);
        linear(p + "mlp.c_proj", kHidden, kScInter);
        for (const char* n : {"input_layernorm", "post_attention_layernorm"}) {
            s.push_back({p + n + ".weight", {kHidden}});
            s.push_back({p + n + ".bias", {kHidden}});
        }
    }
    return s;
}

TorchJob starcoder2_job(const std::map<std::string, Tensor>& tensors) {
    return {tensors, fmt::format(R"PY(
L, NH, KV, D, eps = {}, {}, {}, {}, 1e-5
def ln(x, n): return F.layer_norm(x, (x.shape[-1],), W(n + '.weight'), W(n + '.bias'), eps)
def lin(x, n): return x @ W(n + '.weight').T + W(n + '.bias')
x = W('model.embed_tokens.weight')[ids]
inv = inv_freq(999999.4420358813, D)
for l in range(L):
    p = f'model.layers.{{l}}.'
    h = ln(x, p + 'input_layernorm')
    q, k, v = heads(lin(h, p + 'self_attn.q_proj'), NH), heads(lin(h, p + 'self_attn.k_proj'), KV), heads(lin(h, p + 'self_attn.v_proj'), KV)
    q, k = rope(q, inv, pos, D), rope(k, inv, pos, D)
    x = x + lin(unheads(attend(q, k, v, 4)), p + 'self_attn.o_proj')
    x = x + lin(F.gelu(lin(ln(x, p + 'post_attention_layernorm'), p + 'mlp.c_fc'), approximate='tanh'), p + 'mlp.c_proj')
x = ln(x, 'model.norm')
o['logits'] = x @ W('model.embed_tokens.weight').T
)PY", kLayers, kHeads, kKv, kHeadDim)};
}

TEST(TextModelsEndToEnd, Starcoder2FromAFakeHubWithAnAutomaticMapDecodesAsTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto tensors = random_tensors(starcoder2_specs(), 13);
    const auto tokens = hub_decode(kStarcoder2Config, tensors, kScVocab, NormalLoaderKind::Starcoder2,
                                   {.sliding_window = 4, .max_seq_len = 64, .num_layers = kLayers,
                                    .hidden_size = kHidden, .kv_head_count = kKv, .attn_head_count = kHeads,
                                    .key_width = kHeadDim, .value_width = kHeadDim},
                                   device_map::AutoDeviceMapParams{device_map::AutoTextParams{}});
    const auto refs =
        run_torch_jobs({starcoder2_job(tensors)}, std::vector<std::uint32_t>(tokens.begin(), tokens.end() - 1));
    ASSERT_TRUE(refs);
    expect_greedy(tokens, (*refs)[0], kScVocab);
}

// The X-LoRA fixture of the Phi-3 model's test as hub repositories: the base
// checkpoint, and an X-LoRA repository with its configuration, classifier and
// two adapters in the adapter files' own naming. Loaded with the X-LoRA
// selection, the model gives the logits of that test's PyTorch reference.
TEST(TextModelsEndToEnd, XLoraPhi3FromAFakeHubMatchesTorch) {
    namespace xf = phi3::xlora_fixture;
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const xf::Fixture f = xf::make(true, 1);
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_TOKEN", std::nullopt);
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    const fs::path base = dir / "repos" / "tiny" / "phi3", adapters = dir / "repos" / "org" / "xlora";
    fs::create_directories(base);
    pv_testing::write_text(base / "config.json", xf::kConfig);
    pv_testing::write_text(base / "tokenizer.json", tokenizer_json(xf::kVocab));
    pv_testing::write_text(base / "tokenizer_config.json", R"({"bos_token": "<s>", "chat_template": "{{ x }}"})");
    std::map<std::string, Tensor> weights, classifier;
    std::map<std::string, std::map<std::string, Tensor>> per_adapter;
    for (const auto& [name, t] : f.tensors) {
        const auto lora = name.find(".lora_");
        if (name.rfind("last.", 0) == 0) {
            classifier.emplace(name, t);
        } else if (lora == std::string::npos) {
            weights.emplace(name, t);
        } else {
            // "<layer>.lora_A.<n>.weight" is stored by adapter n as "base_model.model.<layer>.lora_A.weight".
            const std::string ab = name.substr(lora + 1, 6), n = name.substr(lora + 8, name.find('.', lora + 8) - lora - 8);
            per_adapter["adapter_" + n].emplace("base_model.model." + name.substr(0, lora) + "." + ab + ".weight", t);
        }
    }
    tensor::save_safetensors(weights, base / "model.safetensors");
    for (const auto& [name, tensors] : per_adapter) {
        fs::create_directories(adapters / name);
        const double alpha = 3.0 * std::stoi(name.substr(8));
        pv_testing::write_text(adapters / name / "adapter_config.json",
                               fmt::format(R"({{"r": {}, "lora_alpha": {}, "target_modules": ["o_proj", "gate_up_proj"]}})",
                                           xf::kRank, alpha));
        tensor::save_safetensors(tensors, adapters / name / "adapter_model.safetensors");
    }
    tensor::save_safetensors(classifier, adapters / "xlora_classifier.safetensors");
    pv_testing::write_text(adapters / "xlora_config.json",
                           fmt::format(R"({{"hidden_size": {}, "base_model_id": "tiny/phi3",
        "adapters": {{"adapter_1": "a1", "adapter_2": "a2"}}, "layerwise_scalings": true,
        "scaling_pass_value": 0.5, "global_scaling_weight": 0.8}})",
                                       xf::kHidden));
    ASSERT_EQ(per_adapter.size(), 2u);

    fake_hub::FakeHub fake({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", fake.endpoint());
    lora::Ordering ordering = f.ordering;
    ordering.order = std::vector<std::string>{"adapter_1", "adapter_2"};
    ordering.base_model_id = "tiny/phi3";
    pipeline::normal::NormalLoaderBuilder b({}, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    b = std::move(b).with_xlora("org/xlora", ordering, false, std::nullopt);
    std::unique_ptr<Loader> loader = std::move(b).build(std::optional<NormalLoaderKind>{});
    std::optional<paged_attention::PagedCacheConfig> paged;
    F32Request f32;
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    SharedPipeline shared = loader->load_from_hub(std::nullopt, utils::TokenSource{utils::TokenSource::NoToken{}}, f32,
                                                  tensor::Device::cpu(), true, map, std::nullopt, paged);
    auto guard = shared->lock();
    EXPECT_TRUE(guard->metadata()->is_xlora);
    auto* model = dynamic_cast<phi3::XLoraPhi3Model*>(&dynamic_cast<pipeline::normal::NormalPipeline&>(*guard).model());
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->classifier.has_value());

    std::map<std::string, Tensor> inputs;
    std::vector<float> prompt;
    for (const auto& seq : xf::kPrompt)
        for (auto t : seq) prompt.push_back(static_cast<float>(t));
    inputs["prompt"] = tensor::from_vector(prompt, Shape{xf::kPrompt.size(), xf::kPrompt[0].size()});
    for (const auto& [k, v] : f.tensors) inputs["c0." + k] = v;
    const auto ref = velto_nimbrel_core::testing::run_torch(inputs, "import math\n" + xf::body(f, true, 0));
    ASSERT_TRUE(ref);
    const Tensor& want = ref->at("logitsc0.");
    const Tensor got = xf::run(*model, false);
    const auto diff = tensor::abs(got - want).contiguous().to_vec<float>();
    const auto mag = tensor::abs(want).contiguous().to_vec<float>();
    EXPECT_LE(*std::max_element(diff.begin(), diff.end()), 1e-4f * *std::max_element(mag.begin(), mag.end()));
}

}  // namespace
}  // namespace velto_nimbrel_core::models
