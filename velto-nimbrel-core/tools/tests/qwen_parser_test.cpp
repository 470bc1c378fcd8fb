// The Qwen tool-call form: the first "<tool_call>...</tool_call>" body, trimmed.

#include "velto-nimbrel-core/tools/matcher.hpp"
#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include <gtest/gtest.h>

namespace {

namespace t = velto_nimbrel_core::tools;

const t::ToolCallParser& qwen() {
    for (const auto& p : t::tool_call_parsers())
        if (p->format() == t::ToolCallFormat::Qwen) return *p;
    throw std::runtime_error("no Qwen parser");
}

TEST(QwenToolCallParser, FirstBodyTrimmed) {
    struct Case {
        const char* name;
        std::string text;
        bool marker;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"text before, body on its own lines", "Sure.\n<tool_call>\n{\"name\": \"f\"}\n</tool_call>", true,
         "{\"name\": \"f\"}"},
        {"first of two", "<tool_call>{\"a\":1}</tool_call><tool_call>{\"b\":2}</tool_call>", true, "{\"a\":1}"},
        {"no closing marker", "<tool_call>{\"a\":1}", true, std::nullopt},
        {"empty body", "<tool_call></tool_call>", true, ""},
        {"line breaks inside", "<tool_call>{\"a\":\n1}</tool_call>", true, "{\"a\":\n1}"},
        {"no marker", "plain text", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qwen().detect(c.text), c.marker);
        EXPECT_EQ(t::parsers::extract_qwen_tool_call(c.text), c.body);
    }
}

}  // namespace
