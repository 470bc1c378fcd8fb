// The GGUF builder end to end: a tiny random Qwen2 GGUF served by the fake hub
// is loaded into a running engine, and a chat request at temperature 0 gives
// llama.cpp's greedy tokens for the same prompt.

#include "velto-nimbrel/gguf_model_builder.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel {
namespace {

namespace fs = std::filesystem;
using tensor::GgufValue;
using tensor::GgufValueType;

// An SPM vocabulary of 320 tokens: <unk>, <s>, </s>, byte tokens, word pieces.
void add_vocabulary(tiny_text_model::Options& o) {
    std::vector<GgufValue> tokens, scores, types;
    auto add = [&](std::string text, float score, std::int32_t type) {
        tokens.emplace_back(std::move(text));
        scores.emplace_back(score);
        types.emplace_back(type);
    };
    add("<unk>", 0.f, 2);
    add("<s>", 0.f, 3);
    add("</s>", 0.f, 3);
    for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0.f, 6);
    while (tokens.size() < o.vocab) add(fmt::format("\u2581w{}", tokens.size()), -static_cast<float>(tokens.size()), 1);
    o.set["tokenizer.ggml.model"] = GgufValue("llama");
    o.set["tokenizer.ggml.tokens"] = GgufValue::array(GgufValueType::String, std::move(tokens));
    o.set["tokenizer.ggml.scores"] = GgufValue::array(GgufValueType::F32, std::move(scores));
    o.set["tokenizer.ggml.token_type"] = GgufValue::array(GgufValueType::I32, std::move(types));
    o.set["tokenizer.ggml.unknown_token_id"] = GgufValue(std::uint32_t{0});
    o.set["tokenizer.ggml.bos_token_id"] = GgufValue(std::uint32_t{1});
    o.set["tokenizer.ggml.eos_token_id"] = GgufValue(std::uint32_t{2});
    o.set["tokenizer.chat_template"] = GgufValue("{% for m in messages %}{{ m['content'] }}{% endfor %}");
}

TEST(GgufModelBuilder, ChatAtTemperatureZeroMatchesLlamaCpp) {
    pv_testing::TempDir dir;
    core::utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    const fs::path repo = dir / "repos" / "org" / "tiny-GGUF";
    fs::create_directories(repo);
    tiny_text_model::Options o;
    o.arch = "qwen2";
    o.qkv_bias = true;
    add_vocabulary(o);
    tiny_text_model::write(repo / "model.gguf", o);
    fake_hub::FakeHub hub({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", hub.endpoint());

    GgufModelBuilder b("org/tiny-GGUF", {"model.gguf"});
    b.token_source = TokenSource{TokenSource::NoToken{}};
    std::shared_ptr<core::EngineHandle> handle = std::move(b).build();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->model_id, "org/tiny-GGUF");
    core::RequestSender engine = std::get<core::RequestSender>(handle->sender_for_model(std::nullopt));

    const core::ChatMessages messages{json::Value::object({{"role", "user"}, {"content", " w300 w265 w281 w310 w270"}})};
    auto [ttx, trx] = runtime::channel<core::TokenizerAnswer<std::vector<std::uint32_t>>>(1);
    engine.send(core::Request{core::TokenizeRequest{messages, {}, ttx}});
    const auto prompt = trx.recv();
    ASSERT_TRUE(prompt && prompt->value) << (prompt ? prompt->error : "no answer");

    auto [tx, rx] = runtime::channel<core::Response>(16);
    core::GenerationRequest g;
    g.payload = core::ChatMessagesPayload{messages, std::nullopt, std::nullopt};
    g.sampling.temperature = 0.0;
    g.sampling.max_len = 8;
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

    const auto theirs = tiny_text_model::llama_cpp_greedy(fs::path(PV_SOURCE_DIR) / "tools" / "llama_oracle",
                                                          repo / "model.gguf", *prompt->value, 8);
    ASSERT_EQ(theirs.size(), 8u);
    // The engine stops at the end-of-sequence token, which llama.cpp decodes past.
    ASSERT_LE(ours.size(), theirs.size());
    std::vector<std::uint32_t> theirs_until_eos = theirs;
    if (ours.size() < theirs.size()) {
        EXPECT_EQ(theirs[ours.size()], 2u);
        theirs_until_eos.resize(ours.size());
    }
    const tiny_text_model::Reference ref(repo / "model.gguf");
    tiny_text_model::expect_same_greedy(ref, *prompt->value, ours, theirs_until_eos, 0.05f);
}

}  // namespace
}  // namespace velto_nimbrel
