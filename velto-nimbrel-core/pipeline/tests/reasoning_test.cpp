#include "velto-nimbrel-core/pipeline/reasoning.hpp"

#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace velto_nimbrel_core::pipeline;
using Named = std::vector<std::map<std::string, std::string>>;

ChatTemplate record_of(std::optional<chat_template::ChatTemplateValue> value) {
    ChatTemplate t;
    t.chat_template = std::move(value);
    return t;
}

TEST(ReasoningMarkers, Recognisers) {
    struct Case {
        const char* name;
        std::optional<chat_template::ChatTemplateValue> value;
        bool harmony, channel, think;
    };
    const Case cases[] = {
        {"no template", std::nullopt, false, false, false},
        {"plain", std::string("{{ messages }}"), false, false, false},
        {"think tags", std::string("<think>{{ r }}</think>"), false, false, true},
        {"think tags in the second named template", Named{{{"name", "default"}, {"template", "x"}},
                                                          {{"name", "tool_use"}, {"template", "<think></think>"}}},
         false, false, true},
        {"think tags split over two templates", Named{{{"template", "<think>"}}, {{"template", "</think>"}}}, false,
         false, false},
        {"harmony channel beats think tags", std::string("<|channel|><think></think>"), true, false, false},
        {"start and message without end", std::string("<|start|><|message|>"), false, false, false},
        {"start, message and end", std::string("<|start|>a<|message|>b<|end|>"), true, false, false},
        {"channel and think tags", std::string("<|channel>x<channel|><think></think>"), false, true, true},
        {"a name holding the harmony marker", Named{{{"name", "<|channel|>"}, {"template", "t"}}}, true, false, false},
        {"case matters", std::string("<THINK></THINK>"), false, false, false},
    };
    for (const Case& c : cases) {
        const ChatTemplate t = record_of(c.value);
        EXPECT_EQ(template_is_harmony(t), c.harmony) << c.name;
        EXPECT_EQ(template_has_channel_tags(t), c.channel) << c.name;
        EXPECT_EQ(template_has_think_tags(t), c.think) << c.name;
    }
    EXPECT_TRUE(template_texts(record_of(std::nullopt)).empty());
    EXPECT_EQ(template_texts(record_of(Named{{{"name", "a"}, {"template", "b"}}})), (std::vector<std::string>{"a", "b"}));
}

TEST(ReasoningMarkers, ParserConfigurations) {
    const TagParserConfig channel{"<|channel>", "<channel|>", "thought\n", std::nullopt, false};
    TagParserConfig channel_thinking = channel;
    channel_thinking.implicit_start_prefix = "thought\n";
    const TagParserConfig think{"<think>", "</think>", std::nullopt, std::nullopt, false};
    TagParserConfig think_open = think;
    think_open.starts_in_reasoning = true;
    using K = ReasoningParserKind;
    struct Case {
        const char* name;
        std::string tmpl;
        std::string prompt;
        std::optional<ReasoningParserChoice> expected;
    };
    const Case cases[] = {
        {"harmony", "<|channel|>", "p", ReasoningParserChoice{K::Harmony, std::nullopt, false}},
        {"channel tags", "<|channel><channel|>", "p", ReasoningParserChoice{K::Tag, channel, true}},
        {"channel tags, thinking prompt", "<|channel><channel|>", "a <|think|> b",
         ReasoningParserChoice{K::Tag, channel_thinking, true}},
        {"think tags", "<think></think>", "user: hi", ReasoningParserChoice{K::Tag, think, true}},
        {"think tags, prompt opens reasoning", "<think></think>", "assistant: <think>\n  ",
         ReasoningParserChoice{K::Tag, think_open, true}},
        {"think tags, something after the tag", "<think></think>", "<think>x", ReasoningParserChoice{K::Tag, think, true}},
        {"think tags, short prompt", "<think></think>", "think>", ReasoningParserChoice{K::Tag, think, true}},
        {"think tags, unicode space after the tag", "<think></think>", "<think>\xE3\x80\x80",
         ReasoningParserChoice{K::Tag, think_open, true}},
        {"no markers", "{{ m }}", "<think>", std::nullopt},
    };
    for (const Case& c : cases) {
        const ChatTemplate t = record_of(c.tmpl);
        EXPECT_EQ(choose_reasoning_parser(&t, c.prompt), c.expected) << c.name;
    }
    EXPECT_EQ(choose_reasoning_parser(nullptr, "<think>"), std::nullopt);
}

TEST(ReasoningMarkers, BeginTokenText) {
    ChatTemplate t;
    EXPECT_EQ(option_text_to_owned(t), std::nullopt);
    t.bos_token = std::string();
    EXPECT_EQ(option_text_to_owned(t), std::string());
    chat_template::AddedTokensDecoder added;
    added.content = "<s>";
    t.bos_token = added;
    EXPECT_EQ(option_text_to_owned(t), std::string("<s>"));
}

class NullParser final : public ReasoningParser {
public:
    ReasoningParserKind kind() const override { return ReasoningParserKind::Tag; }
    void process_token(std::uint32_t) override {}
    void process_text(std::string_view) override {}
    void finalize() override {}
    std::optional<std::string> take_content_delta() override { return std::nullopt; }
    std::optional<std::string> take_reasoning_delta() override { return std::nullopt; }
    std::optional<std::string> content() const override { return std::nullopt; }
    std::optional<std::string> reasoning_content() const override { return std::nullopt; }
    bool has_tool_calls() const override { return false; }
    std::vector<ToolCallRecord> take_tool_calls() override { return {}; }
    bool take_tool_call_started() override { return false; }
    std::optional<std::string> pending_tool_call_recipient() const override { return std::nullopt; }
};

TEST(ReasoningSetup, AttachesTheChosenParserOrWarns) {
    pipeline_tests::RecordingPipeline p;
    auto f = fakes::make_sequences({});
    Sequence& seq = *f.seqs[0];
    std::vector<TagParserConfig> made;
    ReasoningParsers parsers;
    parsers.prewarm_harmony_encoding = [] { base::fail("Failed to load Harmony encoding"); };
    parsers.tag_parser = [&](const TagParserConfig& c) {
        made.push_back(c);
        return std::make_unique<NullParser>();
    };
    auto setup = make_reasoning_setup(parsers);

    setup(p, seq);  // no template: no parser
    EXPECT_EQ(seq.reasoning_parser_kind(), ReasoningParserKind::None);

    p.chat_template_ = std::make_shared<ChatTemplate>(record_of(std::string("<think></think>")));
    setup(p, seq);
    EXPECT_EQ(seq.reasoning_parser_kind(), ReasoningParserKind::Tag);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].start_tag, "<think>");

    pv_testing::LogCapture logs;
    auto other = fakes::make_sequences({});
    p.chat_template_ = std::make_shared<ChatTemplate>(record_of(std::string("<|channel|>")));
    setup(p, *other.seqs[0]);
    EXPECT_EQ(other.seqs[0]->reasoning_parser_kind(), ReasoningParserKind::None);
    EXPECT_TRUE(logs.contains("Failed to enable Harmony mode: Failed to load Harmony encoding"));
}

}  // namespace
