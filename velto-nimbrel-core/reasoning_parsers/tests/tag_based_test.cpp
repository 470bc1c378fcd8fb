// Chunked feeds through the tag-based reasoning parser: what ends up as
// reasoning and as content, and what the deltas give along the way.

#include "velto-nimbrel-core/reasoning_parsers/tag_based.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using velto_nimbrel_core::reasoning_parsers::TagReasoningParser;

struct Case {
    std::string name;
    std::function<TagReasoningParser()> make;
    std::vector<std::string> chunks;
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
};

TagReasoningParser think() { return TagReasoningParser("<think>", "</think>"); }

TEST(TagReasoningParser, ChunkedFeeds) {
    const std::vector<Case> cases = {
        {"split tags", think, {"Hello <th", "ink>plan</th", "ink> done"}, "Hello  done", "plan"},
        {"start tag by characters", think, {"<", "t", "h", "i", "n", "k", ">", "x"}, std::nullopt, "x"},
        {"lone bracket released", think, {"a <", "b"}, "a <b", std::nullopt},
        {"partial tag at the end", think, {"answer <thi"}, "answer <thi", std::nullopt},
        {"reasoning never ends", think, {"<think>still going"}, std::nullopt, "still going"},
        {"two rounds", think, {"<think>a</think>b<think>c</think>d"}, "bd", "ac"},
        {"end tag outside is content", think, {"x</think>y"}, "x</think>y", std::nullopt},
        {"channel tags", TagReasoningParser::channel_tags, {"<|channel>thought\nplan<channel|>Answer"}, "Answer", "plan"},
        {"channel tags, split word", TagReasoningParser::channel_tags, {"<|channel>tho", "ught\nplan<channel|>A"}, "A",
         "plan"},
        {"implicit start", TagReasoningParser::channel_tags_thinking, {"thought\nplan<channel|>Answer"}, "Answer", "plan"},
        {"implicit start waits", TagReasoningParser::channel_tags_thinking, {"tho", "ught\np<channel|>A"}, "A", "p"},
        {"no implicit start", TagReasoningParser::channel_tags_thinking, {"Hello"}, "Hello", std::nullopt},
        {"prompt opened the reasoning",
         [] { return TagReasoningParser(velto_nimbrel_core::pipeline::TagParserConfig{"<think>", "</think>", {}, {}, true}); },
         {"plan</think>Answer"}, "Answer", "plan"},
        {"character over two tokens", think, {"caf\xC3", "\xA9"}, "caf\xC3\xA9", std::nullopt},
        // One invalid byte is replaced at once; the text after it is not held back.
        {"invalid byte", think, {"a\xFF", "b<think>c"}, "a\xEF\xBF\xBD" "b", "c"},
        {"unfinished character at the end", think, {"a\xE2\x82"}, "a\xEF\xBF\xBD", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagReasoningParser p = c.make();
        std::string content_deltas, reasoning_deltas;
        for (const std::string& chunk : c.chunks) {
            p.process_text(chunk);
            if (auto d = p.take_content_delta()) content_deltas += *d;
            if (auto d = p.take_reasoning_delta()) reasoning_deltas += *d;
        }
        p.finalize();
        if (auto d = p.take_content_delta()) content_deltas += *d;
        if (auto d = p.take_reasoning_delta()) reasoning_deltas += *d;
        EXPECT_EQ(p.content(), c.content);
        EXPECT_EQ(p.reasoning_content(), c.reasoning);
        EXPECT_EQ(content_deltas, c.content.value_or(""));
        EXPECT_EQ(reasoning_deltas, c.reasoning.value_or(""));
        EXPECT_EQ(p.take_content_delta(), std::nullopt);
    }
}

TEST(TagReasoningParser, DeltasAlongTheWay) {
    TagReasoningParser p = think();
    p.process_text("Hello <th");
    EXPECT_EQ(p.take_content_delta(), "Hello ");
    EXPECT_EQ(p.take_content_delta(), std::nullopt);
    p.process_text("a\xFF");  // not the tag: released with the replacement
    EXPECT_EQ(p.take_content_delta(), "<tha\xEF\xBF\xBD");
    EXPECT_FALSE(p.has_tool_calls());
    EXPECT_TRUE(p.take_tool_calls().empty());
}

}  // namespace
