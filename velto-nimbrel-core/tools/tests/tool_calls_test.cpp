// Finished and streaming text read as tool calls: every written form, the
// family markups, dropping of calls to tools never offered, and the prefix
// test that holds back text that may still become a call.

#include "velto-nimbrel-core/tools/matcher.hpp"
#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core::tools;
using velto_nimbrel_core::ParsedToolCalls;
using velto_nimbrel_core::ToolCallPrefix;
namespace p = velto_nimbrel_core::tools::parsers;

Tool tool(std::string name, std::optional<bool> strict = std::nullopt, std::optional<std::string> params = std::nullopt) {
    Tool t;
    t.function.name = std::move(name);
    t.function.strict = strict;
    if (params) t.function.parameters = json::parse(*params);
    return t;
}

std::shared_ptr<const ToolCallingMatcher> offered(std::vector<std::string> names, ToolChoice choice = ToolChoice::automatic()) {
    std::vector<Tool> tools;
    for (auto& n : names) tools.push_back(tool(n));
    return ToolCallingMatcher::create(std::move(choice), std::move(tools));
}

const std::string kBegin(p::kDeepSeekCallBegin), kSep(p::kDeepSeekSep), kEnd(p::kDeepSeekCallEnd);
const std::string kStr = "<|\"|>";

std::string deepseek_call(const std::string& name, const std::string& body) {
    return kBegin + "function" + kSep + name + "\n```json\n" + body + "\n```" + kEnd;
}

TEST(ToolCalls, WrittenForms) {
    struct Case {
        std::string name;
        std::string text;
        // "name arguments" per call with its index; empty: content
        std::vector<std::tuple<std::uint64_t, std::string, std::string>> calls;
        std::vector<std::string> offered = {"get_weather", "book"};
    };
    const std::vector<Case> cases = {
        {"object", R"({"name": "get_weather", "arguments": {"city": "Paris", "days": 3}})",
         {{0, "get_weather", R"({"city":"Paris","days":3})"}}},
        {"function and parameters keys", R"({"function": "get_weather", "parameters": {"city": "Paris"}})",
         {{0, "get_weather", R"({"city":"Paris"})"}}},
        {"two-element array", R"(["get_weather", {"city": "Paris"}])", {{0, "get_weather", R"({"city":"Paris"})"}}},
        {"arguments as escaped JSON text", R"({"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"})",
         {{0, "get_weather", R"({"city":"Paris"})"}}},
        {"unescaped argument text repaired", R"({"name":"get_weather","arguments":"{"city":"Paris"}"})",
         {{0, "get_weather", R"({"city":"Paris"})"}}},
        {"unescaped argument text with a space stays broken",
         R"({"name":"get_weather","arguments": "{"city":"Paris"}"})", {}},
        {"arguments as a number", R"({"name": "get_weather", "arguments": 5})", {}},
        {"list of two", R"([{"name":"book","arguments":{}},{"name":"get_weather","arguments":{"city":"Rome"}}])",
         {{0, "book", "{}"}, {1, "get_weather", R"({"city":"Rome"})"}}},
        {"first call dropped keeps the index",
         R"([{"name":"search","arguments":{}},{"name":"get_weather","arguments":{"city":"Rome"}}])",
         {{1, "get_weather", R"({"city":"Rome"})"}}},
        {"empty list", "[]", {}},
        {"prose before JSON", R"(Sure: {"name": "book", "arguments": {}})", {}},
        {"python tag", R"(<|python_tag|>{"name": "book", "parameters": {"people": 2}})", {{0, "book", R"({"people":2})"}}},
        {"python tag after other text", R"(Sure <|python_tag|>{"name": "book", "parameters": {}})", {}},
        {"tool calls prefix, one", R"([TOOL_CALLS][{"name": "book", "arguments": {}}])", {{0, "book", "{}"}}},
        {"tool calls prefix, two",
         R"([TOOL_CALLS][{"name": "book", "arguments": {}}, {"name": "get_weather", "arguments": {"city": "Oslo"}}])",
         {{0, "book", "{}"}, {1, "get_weather", R"({"city":"Oslo"})"}}},
        {"qwen", "<tool_call>  {\"name\": \"book\", \"arguments\": {\"a\": 1}}\n</tool_call>", {{0, "book", R"({"a":1})"}}},
        {"qwen without its closing tag", "<tool_call>{\"name\": \"book\", \"arguments\": {}}", {}},
        {"gemma 4", "<|tool_call>call:get_weather{location:" + kStr + "Paris" + kStr + ",days:3}<tool_call|>",
         {{0, "get_weather", R"({"location":"Paris","days":3})"}}},
        {"gemma 4 two calls", "<|tool_call>call:book{}<tool_call|><|tool_call>call:get_weather{x:true}<tool_call|>",
         {{0, "book", "{}"}, {1, "get_weather", R"({"x":true})"}}},
        {"gemma 4 third call cut off", "<|tool_call>call:book{}<tool_call|><|tool_call>call:book{}<|tool_call>call:book",
         {}},
        {"gemma 4 quote and brace inside a string",
         "<|tool_call>call:book{note:" + kStr + "say \"hi\" {ok}" + kStr + "}<tool_call|>",
         {{0, "book", R"({"note":"say \"hi\" {ok}"})"}}},
        {"gemma 4 trailing response marker", "intro <|tool_call>call:book{n:1}<tool_call|><|tool_response>\n\n",
         {{0, "book", R"({"n":1})"}}},
        {"gemma 4 without closing marker", "<|tool_call>call:book{n:1}", {{0, "book", R"({"n":1})"}}},
        {"gemma 4 first lacks its closing marker",
         "<|tool_call>call:book{n:1}<|tool_call>call:get_weather{n:2}<tool_call|>", {{0, "book", R"({"n":1})"}}},
        {"gemma 4 non-ASCII key and value", "<|tool_call>call:book{stadt:" + kStr + "Zürich" + kStr + ",größe:2}",
         {{0, "book", R"({"stadt":"Zürich","größe":2})"}}},
        {"deepseek two calls", deepseek_call("book", R"({"a": 1})") + deepseek_call("get_weather", "{}"),
         {{0, "book", R"({"a":1})"}, {1, "get_weather", "{}"}}},
        {"deepseek without the function word", kBegin + kSep + "book\n```json\n{}\n```" + kEnd, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = offered(c.offered);
        ParsedToolCalls out = m->parse_tool_calls(c.text);
        ASSERT_EQ(out.calls.size(), c.calls.size());
        if (c.calls.empty()) EXPECT_EQ(out.remaining, c.text);
        else EXPECT_EQ(out.remaining, std::nullopt);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(out.calls[i].index, std::get<0>(c.calls[i]));
            EXPECT_EQ(out.calls[i].name, std::get<1>(c.calls[i]));
            EXPECT_EQ(out.calls[i].arguments, std::get<2>(c.calls[i]));
            EXPECT_EQ(out.calls[i].id.size(), 41u);
            EXPECT_TRUE(out.calls[i].id.starts_with("call-"));
        }
    }
}

TEST(ToolCalls, ChoicesAndFailures) {
    const std::string call = R"({"name": "book", "arguments": {}})";
    auto error_of = [](const ToolCallingMatcher& m, const std::string& text) -> std::string {
        try {
            m.parse_tool_calls(text);
        } catch (const base::Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of(*offered({"book"}, ToolChoice::required(tool("book"))), "plain prose"),
              "Tool choice was required but no tools were called.");
    EXPECT_EQ(error_of(*offered({"other"}, ToolChoice::required(tool("other"))), call),
              "Tool choice was required but model called unknown tools.");
    EXPECT_EQ(error_of(*offered({"book"}, ToolChoice::required(tool("book"))), "[]"), "");
    EXPECT_TRUE(offered({"book"}, ToolChoice::none())->parse_tool_calls(call).calls.empty());
    EXPECT_EQ(offered({"other"})->parse_tool_calls(call).remaining, call);
    // No tool list: no names checked.
    EXPECT_EQ(ToolCallingMatcher::create(ToolChoice::automatic(), std::nullopt)->parse_tool_calls(call).calls.size(), 1u);
    // An empty tool list drops every call.
    EXPECT_TRUE(offered({})->parse_tool_calls(call).calls.empty());
    // Two calls to one tool: two records, two ids.
    const auto two = offered({"book"})->parse_tool_calls("[" + call + "," + call + "]").calls;
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0].id, two[1].id);

    const std::string bad_gemma = "<|tool_call>call:book{path:" + kStr + "C:\\q" + kStr + "}";
    EXPECT_TRUE(error_of(*offered({"book"}), bad_gemma).starts_with("Failed to parse Gemma 4 tool call arguments: "));
    EXPECT_NE(error_of(*offered({"book"}), "<|tool_call>call:book{key :1}"), "");
    EXPECT_NE(error_of(*offered({"book"}), deepseek_call("book", "{oops")), "");
}

TEST(ToolCalls, PrefixTest) {
    struct Case {
        std::string text;
        bool may_be;
        bool complete;
    } cases[] = {
        {"", false, false},
        {"   ", false, false},
        {"{", true, false},
        {"[", true, false},
        {R"({"na)", true, false},
        {"Hello there", false, false},
        {"Let me check <tool_call>", true, false},
        {R"({"name": "book", "arguments": {}})", false, true},
        {R"([{"name": "book", "arguments": {}}])", false, true},
        {"<|python_tag|>{\"name\": \"book\", ", true, false},
        {"[TOOL_CALLS]", true, false},
    };
    const auto m = offered({"book"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ToolCallPrefix got = m->is_tool_call_prefix(c.text);
        EXPECT_EQ(got.could_be_tool_call, c.may_be);
        EXPECT_EQ(got.complete, c.complete);
    }
    const ToolCallPrefix none = offered({"book"}, ToolChoice::none())->is_tool_call_prefix(R"({"name": "book", "arguments": {}})");
    EXPECT_FALSE(none.could_be_tool_call || none.complete);
}

TEST(ToolCalls, FamilyExtractorsAlone) {
    EXPECT_EQ(p::extract_qwen_tool_call("<tool_call>  {\"a\":1}\n</tool_call><tool_call>x</tool_call>"), "{\"a\":1}");
    EXPECT_EQ(p::parse_gemma4_tool_calls("no marker"), std::nullopt);
    EXPECT_EQ(p::extract_deepseek_tool_calls(deepseek_call(" book ", " {\"a\": [1, 2]} ")),
              R"([{"name":"book","arguments":{"a":[1,2]}}])");
    EXPECT_EQ(canonicalize_tool_call_text("plain"), "plain");
    EXPECT_EQ(normalize_tool_arguments(R"({"arguments": "{"a":1}"})"), R"({"arguments": "{"a":1}"})");
}

}  // namespace
