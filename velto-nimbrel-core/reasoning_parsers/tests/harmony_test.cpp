// The harmony reasoning parser over generated ids of the o200k harmony
// vocabulary: channels split into reasoning and content, messages to tools
// become calls.

#include "velto-nimbrel-core/reasoning_parsers/harmony.hpp"

#include "velto-openai-harmony/tests/vocabulary_fixture.hpp"
#include "velto-openai-harmony/tiktoken_ext/public_encodings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace velto_nimbrel_core;
namespace h = velto_openai_harmony;

// The encoding the tests write their outputs with (the parsers get the same one).
const h::HarmonyEncoding* encoding() {
    static const std::optional<h::HarmonyEncoding> enc = []() -> std::optional<h::HarmonyEncoding> {
        const auto dir = harmony_testing::o200k_vocabulary_dir();
        if (!dir) return std::nullopt;
        setenv("TIKTOKEN_ENCODINGS_BASE", dir->c_str(), 1);
        reasoning_parsers::prewarm_harmony_encoding();
        h::HarmonyEncoding e = h::build_harmony_encoding();
        unsetenv("TIKTOKEN_ENCODINGS_BASE");
        return e;
    }();
    return enc ? &*enc : nullptr;
}

bool ready() { return encoding() != nullptr; }

struct Outcome {
    std::optional<std::string> reasoning, content;
    std::string reasoning_deltas, content_deltas;
    std::vector<ToolCallRecord> calls;
    std::vector<bool> started;  // take_tool_call_started after each token
};

Outcome run(const std::string& output) {
    auto parser = reasoning_parsers::enable_harmony_mode();
    const h::HarmonyEncoding& enc = *encoding();
    Outcome r;
    for (std::uint32_t t : enc.tokenizer()->encode_with_special(output, enc.tokenizer()->special_token_set()).first) {
        parser->process_token(t);
        r.started.push_back(parser->take_tool_call_started());
        if (auto d = parser->take_reasoning_delta()) r.reasoning_deltas += *d;
        if (auto d = parser->take_content_delta()) r.content_deltas += *d;
    }
    parser->finalize();
    if (auto d = parser->take_reasoning_delta()) r.reasoning_deltas += *d;
    if (auto d = parser->take_content_delta()) r.content_deltas += *d;
    r.reasoning = parser->reasoning_content();
    r.content = parser->content();
    r.calls = parser->take_tool_calls();
    EXPECT_TRUE(parser->take_tool_calls().empty());
    return r;
}

TEST(HarmonyReasoningParser, ChannelsAndCalls) {
    if (!ready()) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::string> reasoning, content;
        std::vector<std::pair<std::string, std::string>> calls;
    };
    const std::string weather = R"({"city":"Paris"})";
    const std::vector<Case> cases = {
        {"analysis then final",
         "<|channel|>analysis<|message|>I think<|end|><|start|>assistant<|channel|>final<|message|>Hi<|return|>",
         "I think", "Hi", {}},
        {"a tool call", "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>" + weather + "<|call|>",
         std::nullopt, std::nullopt, {{"get_weather", weather}}},
        {"two tools", "<|channel|>commentary to=functions.a<|message|>{}<|call|><|start|>assistant<|channel|>commentary "
                      "to=functions.b<|message|>{\"x\":1}<|call|>",
         std::nullopt, std::nullopt, {{"a", "{}"}, {"b", "{\"x\":1}"}}},
        // Two consecutive calls to one tool stay two calls.
        {"same tool twice", "<|channel|>commentary to=functions.a<|message|>{\"n\":1}<|call|><|start|>assistant<|channel|>"
                            "commentary to=functions.a<|message|>{\"n\":2}<|call|>",
         std::nullopt, std::nullopt, {{"a", "{\"n\":1}"}, {"a", "{\"n\":2}"}}},
        {"python and browser", "<|channel|>analysis to=python<|message|>print(1)<|call|><|start|>assistant to=browser.search"
                               "<|channel|>commentary<|message|>q<|call|>",
         std::nullopt, std::nullopt, {{"python", "print(1)"}, {"browser.search", "q"}}},
        {"recipient assistant is text", "<|channel|>final to=assistant<|message|>plain<|end|>", std::nullopt, "plain", {}},
        {"commentary after analysis",
         "<|channel|>analysis<|message|>A<|end|><|start|>assistant<|channel|>commentary<|message|>B<|end|>", "AB",
         std::nullopt, {}},
        {"unknown channel is content", "<|channel|>other<|message|>x<|end|>", std::nullopt, "x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.output);
        EXPECT_EQ(r.reasoning, c.reasoning);
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.reasoning_deltas, c.reasoning.value_or(""));
        EXPECT_EQ(r.content_deltas, c.content.value_or(""));
        ASSERT_EQ(r.calls.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(r.calls[i].name, c.calls[i].first);
            EXPECT_EQ(r.calls[i].arguments, c.calls[i].second);
            EXPECT_EQ(r.calls[i].id.size(), 41u);
            EXPECT_TRUE(r.calls[i].id.starts_with("call_"));
        }
        if (c.calls.size() == 2) {
            EXPECT_NE(r.calls[0].id, r.calls[1].id);
        }
        EXPECT_EQ(std::count(r.started.begin(), r.started.end(), true), static_cast<long>(c.calls.size()));
    }
}

TEST(HarmonyReasoningParser, CallInProgress) {
    if (!ready()) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    const h::HarmonyEncoding& enc = *encoding();
    auto parser = reasoning_parsers::enable_harmony_mode();
    for (std::uint32_t t : enc.tokenizer()->encode_with_special("<|channel|>commentary to=functions.f<|message|>",
                                                                enc.tokenizer()->special_token_set()).first)
        parser->process_token(t);
    EXPECT_TRUE(parser->take_tool_call_started());
    EXPECT_FALSE(parser->take_tool_call_started());
    EXPECT_TRUE(parser->has_tool_calls());
    EXPECT_EQ(parser->pending_tool_call_recipient(), "functions.f");
    EXPECT_EQ(parser->kind(), ReasoningParserKind::Harmony);
}

}  // namespace
