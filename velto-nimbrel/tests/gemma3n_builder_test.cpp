// The prompt enhancer's Gemma 3n road end to end: a tiny random Gemma 3n
// checkpoint in a fake hub repository loads through the multimodal builder
// as the gemma_e2b preset asks (Q4K in-situ quantisation at load) and as
// gemma_e4b asks (F16), and a chat request at temperature 0 is answered with
// the greedy tokens of the decoder's maths written out in PyTorch.

#include "velto-nimbrel/multimodal_model_builder.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_text_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velto_nimbrel {
namespace {

namespace fs = std::filesystem;
namespace g3n = core::vision_models::gemma3n;
using namespace g3n::testing;

// Word-level words "w<i>" for every id of the tiny vocabulary.
std::string tokenizer_json() {
    std::ostringstream vocab;
    for (std::size_t i = 0; i < kVocab; ++i) {
        const std::string word = i == 0 ? "<pad>" : i == 1 ? "<eos>" : i == 2 ? "<bos>" : "w" + std::to_string(i);
        vocab << (i ? ", " : "") << '"' << word << "\": " << i;
    }
    auto added = [](int id, const char* text) {
        return fmt::format(R"({{"id": {}, "content": "{}", "single_word": false, "lstrip": false, "rstrip": false, )"
                           R"("normalized": false, "special": true}})",
                           id, text);
    };
    return R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [)" + added(1, "<eos>") + ", " +
           added(2, "<bos>") + R"(], "normalizer": null, "pre_tokenizer": {"type": "Whitespace"},
  "post_processor": null, "decoder": null, "model": {"type": "WordLevel", "vocab": {)" +
           vocab.str() + R"(}, "unk_token": "<pad>"}})";
}

struct Road {
    const char* preset;
    ModelDType dtype;
    std::optional<IsqType> isq;
    // How far below the reference's best logit our choice may lie, relative
    // to the largest reference logit; none: the choices are only counted.
    std::optional<float> tolerance;
};

TEST(Gemma3nBuilder, PresetRoadsAnswerAChatWithTheReferenceGreedyTokens) {
    pv_testing::TempDir dir;
    core::utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    const fs::path repo = dir / "repos" / "org" / "tiny-gemma-3n";
    fs::create_directories(repo);
    std::string config = config_json();
    config.insert(1, R"("architectures": ["Gemma3nForConditionalGeneration"], "model_type": "gemma3n", )");
    pv_testing::write_text(repo / "config.json", config);
    pv_testing::write_text(repo / "tokenizer.json", tokenizer_json());
    pv_testing::write_text(repo / "tokenizer_config.json",
                           R"({"bos_token": "<bos>", "eos_token": "<eos>", "chat_template": )"
                           R"("{% for m in messages %}{{ m['content'] }}{% endfor %}"})");
    pv_testing::write_text(repo / "generation_config.json", R"({"eos_token_id": 1})");
    const std::map<std::string, tensor::Tensor> weights = gemma3n_tensors(11);
    tensor::save_safetensors(weights, repo / "model.safetensors");
    fake_hub::FakeHub hub({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", hub.endpoint());

    // The real vision block table is far too large for a unit test; the
    // loader kind gets the same constructor over the small one.
    install_multimodal_loaders();
    static const g3n::VisionArchitecture small = small_architecture();
    core::register_multimodal_model_constructor<g3n::Gemma3nConfig>(
        core::MultimodalLoaderKind::Gemma3n,
        [](const g3n::Gemma3nConfig& c, velto_nimbrel_quant::ShardedWeights w, core::LoadingMetadata m,
           core::AttentionImplementation a) -> std::unique_ptr<core::MultimodalModel> {
            return g3n::gemma3n_multimodal_model_new(c, w, std::move(m), a == core::AttentionImplementation::PagedAttention ? g3n::AttentionImplementation::PagedAttention
                                                                         : g3n::AttentionImplementation::Eager, &small);
        });

    const Checkpoint ck(weights);
    const Road roads[] = {
        {"full precision", ModelDType::F32, std::nullopt, 1e-3f},
        {"gemma_e4b", ModelDType::F16, std::nullopt, 3e-2f},
        {"gemma_e2b", ModelDType::Auto, IsqType::Q4K, std::nullopt},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.preset);
        MultimodalModelBuilder b("org/tiny-gemma-3n");
        b.token_source = TokenSource{TokenSource::NoToken{}};
        b.dtype = road.dtype;
        if (road.isq) b.isq.value = *road.isq;
        std::shared_ptr<core::EngineHandle> handle = std::move(b).build();
        ASSERT_TRUE(handle);
        core::RequestSender engine = std::get<core::RequestSender>(handle->sender_for_model(std::nullopt));

        const core::ChatMessages messages{json::Value::object({{"role", "user"}, {"content", "w17 w42 w5 w9 w30"}})};
        auto [ttx, trx] = runtime::channel<core::TokenizerAnswer<std::vector<std::uint32_t>>>(1);
        engine.send(core::Request{core::TokenizeRequest{messages, {}, ttx}});
        const auto prompt = trx.recv();
        ASSERT_TRUE(prompt && prompt->value) << (prompt ? prompt->error : "no answer");
        ASSERT_FALSE(prompt->value->empty());

        auto [tx, rx] = runtime::channel<core::Response>(16);
        core::GenerationRequest g;
        g.payload = core::ChatMessagesPayload{messages, std::nullopt, std::nullopt};
        g.sampling.temperature = 0.0;
        g.sampling.max_len = 12;
        g.sampling.top_n_logprobs = 1;
        g.include_logprobs = true;
        g.response_channel = tx;
        engine.send(core::Request::generate(std::move(g)));
        auto answer = rx.recv();
        ASSERT_TRUE(answer);
        const auto* done = std::get_if<core::ChatCompletion>(&*answer);
        ASSERT_NE(done, nullptr) << core::response_kind_name(*answer);
        ASSERT_TRUE(done->choices[0].logprobs && done->choices[0].logprobs->content);
        std::vector<std::uint32_t> ours;
        for (const auto& t : *done->choices[0].logprobs->content) ours.push_back(t.top_logprobs.at(0).token);
        ASSERT_FALSE(ours.empty());
        if (!road.tolerance) continue;

        if (!core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
        // The reference over the prompt and our continuation: each of our
        // choices is its best next token.
        std::vector<std::uint32_t> all = *prompt->value;
        all.insert(all.end(), ours.begin(), ours.end());
        const auto ref = run_torch_jobs({torch_job(ck, {})}, all);
        ASSERT_TRUE(ref);
        const tensor::Tensor logits = (*ref)[0];
        const float scale = max_abs_diff(logits, tensor::zeros_like(logits));
        const std::size_t n = prompt->value->size();
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const auto row = logits.narrow(0, n - 1 + i, 1).flatten_all().to_vec<float>();
            const float best = *std::max_element(row.begin(), row.end());
            EXPECT_GE(row.at(ours[i]), best - *road.tolerance * scale) << "token " << i;
            if (road.dtype == ModelDType::F32)
                EXPECT_EQ(ours[i], std::max_element(row.begin(), row.end()) - row.begin()) << "token " << i;
        }
    }
    core::register_multimodal_model_constructor<g3n::Gemma3nConfig>(core::MultimodalLoaderKind::Gemma3n, {});
    core::install_gemma3n_multimodal();
}

TEST(Gemma3nBuilder, InSituQuantisationLists) {
    install_multimodal_loaders();
    const auto arch = core::multimodal_arch_loader(core::MultimodalLoaderKind::Gemma3n);
    const auto matches = [](const core::IsqPatterns& list, const std::string& name) {
        for (const auto& p : list)
            if (p.search(name)) return true;
        return false;
    };
    const core::IsqPatterns checkpoint = arch->immediate_isq_patterns("{}");
    const core::IsqPatterns layers = arch->isq_layer_patterns("{}");
    EXPECT_EQ(checkpoint.size(), 25u);
    EXPECT_EQ(layers.size(), 22u);
    EXPECT_EQ(arch->immediate_isq_patterns_moqe("{}").size(), 22u);
    EXPECT_EQ(arch->isq_layer_patterns_moqe("{}").size(), 22u);
    const struct {
        const char* name;
        bool in_checkpoint, in_layers;
    } cases[] = {
        {"lm_head.weight", true, true},
        {"model.language_model.layers.12.self_attn.q_proj.weight", true, true},
        {"model.language_model.layers.3.mlp.down_proj.bias", true, true},
        {"model.language_model.altup_projections.2.weight", true, false},
        {"model.language_model.altup_unembed_projections.0.weight", true, false},
        {"model.language_model.per_layer_model_projection.weight", true, false},
        {"model.audio_tower.conformer.7.attention.attn.relative_position_embedding.pos_proj.weight", true, true},
        {"model.audio_tower.subsample_conv_projection.input_proj_linear.weight", true, true},
        {"model.embed_audio.embedding_projection.weight", true, true},
        {"model.language_model.embed_tokens.weight", false, false},
        {"model.language_model.layers.0.self_attn.q_norm.weight", false, false},
        {"model.vision_tower.timm_model.blocks.0.0.conv_exp.weight", false, false},
        {"model.language_model.layers.0.self_attnXq_proj.weight", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(checkpoint, c.name), c.in_checkpoint) << c.name;
        EXPECT_EQ(matches(layers, c.name), c.in_layers) << c.name;
    }
}

}  // namespace
}  // namespace velto_nimbrel
