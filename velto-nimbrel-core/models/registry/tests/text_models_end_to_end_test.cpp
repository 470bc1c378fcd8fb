// A tiny random Qwen2-shaped checkpoint with its config.json and tokenizer in
// a fake hub repository loads through the normal loader and the registered
// constructor, and its greedy decode through engine steps is what a PyTorch
// transcription of the same file predicts at every position.

#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sampler.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace velto_nimbrel_core::models {
namespace {

namespace fs = std::filesystem;
using namespace models::testing;
using velto_nimbrel_core::pipeline::normal::LocalModelPaths;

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

// Word-level vocabulary "<unk>", "<s>", "</s>", "w3", ...; no end token is ever sampled on purpose.
std::string tokenizer_json(std::size_t vocab) {
    std::ostringstream words;
    for (std::size_t i = 0; i < vocab; ++i) {
        const std::string word = i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : "w" + std::to_string(i);
        words << (i ? ", " : "") << '"' << word << "\": " << i;
    }
    return R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 1, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {)" +
           words.str() + R"(}, "unk_token": "<unk>"}})";
}

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

// The size figures the loader asks for, from the configuration's counts.
class ConfigEstimates final : public TextArchEstimates {
public:
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return {}; }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return {}; }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        return 2 * kVocab * kHidden * 4;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        return std::vector<std::size_t>(kLayers, 64 * 1024);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { return kLayers; }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override {
        return std::make_unique<ModelShape>(ModelShapeRecord{.max_seq_len = 64, .num_layers = kLayers,
                                                             .hidden_size = kHidden, .kv_head_count = kKv,
                                                             .attn_head_count = kHeads, .key_width = kHeadDim,
                                                             .value_width = kHeadDim});
    }
};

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

TEST(TextModelsEndToEnd, Qwen2FromAFakeHubDecodesAsTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_TOKEN", std::nullopt);
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    const fs::path repo = dir / "repos" / "tiny" / "qwen2";
    fs::create_directories(repo);
    pv_testing::write_text(repo / "config.json", kQwen2Config);
    pv_testing::write_text(repo / "tokenizer.json", tokenizer_json(kVocab));
    pv_testing::write_text(repo / "tokenizer_config.json", R"({"bos_token": "<s>", "chat_template": "{{ x }}"})");
    pv_testing::write_text(repo / "generation_config.json", R"({"eos_token_id": 2})");
    const auto tensors = random_tensors(qwen2_specs(), 11);
    tensor::save_safetensors(tensors, repo / "model.safetensors");

    register_text_arch_estimates(NormalLoaderKind::Qwen2, std::make_shared<ConfigEstimates>());
    fake_hub::FakeHub fake({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", fake.endpoint());
    pipeline::normal::NormalLoaderBuilder b({}, std::nullopt, std::nullopt, "tiny/qwen2", false, std::nullopt);
    std::unique_ptr<Loader> loader = std::move(b).build(std::optional<NormalLoaderKind>{});
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged;
    F32Request f32;
    SharedPipeline shared = loader->load_from_hub(std::nullopt, utils::TokenSource{utils::TokenSource::NoToken{}}, f32,
                                                  tensor::Device::cpu(), true, map, std::nullopt, paged);
    register_text_arch_estimates(NormalLoaderKind::Qwen2, nullptr);
    auto guard = shared->lock();
    const std::vector<std::uint32_t> prompt{1, 17, 42, 5, 9, 30};
    const std::vector<std::uint32_t> tokens = greedy(*guard, prompt);
    ASSERT_EQ(tokens.size(), prompt.size() + kSteps);

    // Every generated token is the reference's argmax at the position before it.
    const auto refs = run_torch_jobs({qwen2_job(tensors)}, std::vector<std::uint32_t>(tokens.begin(), tokens.end() - 1));
    ASSERT_TRUE(refs);
    const Tensor& logits = (*refs)[0];
    const auto v = logits.to_dtype(DType::F32).contiguous().to_vec<float>();
    for (std::size_t t = prompt.size() - 1; t + 1 < tokens.size(); ++t) {
        const auto row = v.begin() + static_cast<std::ptrdiff_t>(t * kVocab);
        const auto best = static_cast<std::uint32_t>(std::max_element(row, row + kVocab) - row);
        EXPECT_EQ(tokens[t + 1], best) << "position " << t;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models
