// Grammars that finish a begun tool call: their texts byte for byte, and each
// compiled (and walked) by the constrained-decoding library.

#include "velto-nimbrel-core/tools/grammar.hpp"
#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "platform/constraint/constraint.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core::tools;
namespace p = velto_nimbrel_core::tools::parsers;

Tool tool(std::string name, std::optional<bool> strict = std::nullopt, std::optional<std::string> params = std::nullopt) {
    Tool t;
    t.function.name = std::move(name);
    t.function.strict = strict;
    if (params) t.function.parameters = json::parse(*params);
    return t;
}

// Byte tokens 0..255 and the special tokens the grammars name.
const std::vector<std::string> kSpecial = {"<tool_call|>", "<|\"|>", "</tool_call>", std::string(p::kDeepSeekCallEnd)};

std::shared_ptr<const constraint::TokenEnvironment> environment() {
    static const auto env = [] {
        constraint::VocabularyDescription v;
        for (int b = 0; b < 256; ++b) v.tokens.push_back(std::string(1, static_cast<char>(b)));
        for (std::size_t i = 0; i < kSpecial.size(); ++i) {
            v.tokens.push_back("");
            v.special_tokens.emplace_back(static_cast<constraint::TokenId>(256 + i), kSpecial[i]);
        }
        v.eos_tokens = {static_cast<constraint::TokenId>(256 + kSpecial.size())};
        v.tokens.push_back("");
        return constraint::TokenEnvironment::create(std::move(v));
    }();
    return env;
}

// Feeds the text (special tokens by their text) and says whether it is accepted whole.
bool accepts(const constraint::GrammarSet& set, const std::string& text) {
    constraint::ParserFactory factory(environment());
    auto m = factory.create_matcher(set);
    for (std::size_t i = 0; i < text.size();) {
        constraint::TokenId id = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        for (std::size_t s = 0; s < kSpecial.size(); ++s)
            if (text.compare(i, kSpecial[s].size(), kSpecial[s]) == 0) {
                id = static_cast<constraint::TokenId>(256 + s);
                len = kSpecial[s].size();
                break;
            }
        if (m->validate_tokens(std::span<const constraint::TokenId>(&id, 1)) != 1) return false;
        m->consume_token(id);
        i += len;
    }
    return m->is_accepting();
}

TEST(ToolGrammar, CommonBuilder) {
    const std::vector<Tool> plain = {tool("a"), tool("b")};
    constraint::GrammarSet g = build_tool_call_grammar("start: @json_body", plain, "arguments", true);
    ASSERT_EQ(g.entries.size(), 2u);
    EXPECT_EQ(g.entries[0].name, "lark_grammar");
    EXPECT_EQ(g.entries[0].lark, "start: @json_body");
    EXPECT_EQ(g.entries[1].name, "json_body");
    EXPECT_EQ(g.entries[1].json_schema,
              R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string","enum":["a","b"]},)"
              R"("arguments":{"type":"object"}},"required":["name","arguments"]},"minItems":1})");
    EXPECT_FALSE(g.max_tokens.has_value());
    EXPECT_TRUE(accepts(g, R"([{"name":"b","arguments":{}}])"));
    EXPECT_FALSE(accepts(g, R"([{"name":"c","arguments":{}}])"));

    const std::vector<Tool> mixed = {tool("a"), tool("s", true, R"({"type":"object","properties":{"x":{"type":"integer"}}})"),
                                     tool("empty", true)};
    g = build_tool_call_grammar("start: @json_body </tool_call>", mixed, "arguments", false);
    EXPECT_EQ(g.entries[1].json_schema,
              R"({"anyOf":[{"type":"object","properties":{"name":{"const":"a"},"arguments":{"type":"object"}},)"
              R"("required":["name","arguments"]},{"type":"object","properties":{"name":{"const":"s"},"arguments":)"
              R"({"type":"object","properties":{"x":{"type":"integer"}}}},"required":["name","arguments"]},)"
              R"({"type":"object","properties":{"name":{"const":"empty"},"arguments":{"type":"object"}},)"
              R"("required":["name","arguments"]}]})");
    EXPECT_TRUE(accepts(g, R"({"name":"s","arguments":{"x":4}}</tool_call|>)") ||
                accepts(g, R"({"name":"s","arguments":{"x":4}}</tool_call>)"));
    EXPECT_FALSE(accepts(g, R"({"name":"s","arguments":{"x":"no"}}</tool_call>)"));
}

TEST(ToolGrammar, FamilyAndNamedChoice) {
    const std::vector<Tool> tools = {tool("get_weather", true, R"({"type":"object","properties":{"c":{"type":"string"}}})"),
                                     tool("other")};
    const auto m = ToolCallingMatcher::create(ToolChoice::automatic(), tools);
    const std::string sep(p::kDeepSeekSep), begin(p::kDeepSeekCallBegin);

    // Qwen wins over DeepSeek (earlier in the registry).
    auto g = family_tool_call_grammar(*m, "<tool_call>" + begin);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->entries[0].lark, "start: @json_body </tool_call>");
    EXPECT_EQ(family_tool_call_grammar(*m, "prose"), std::nullopt);
    // DeepSeek: none until the fenced JSON has begun.
    EXPECT_EQ(family_tool_call_grammar(*m, begin + "function" + sep + "get_weather\n"), std::nullopt);
    g = family_tool_call_grammar(*m, begin + "function" + sep + "get_weather\n```json\n");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->entries[0].lark->size(), 53u);
    EXPECT_EQ(*g->entries[0].lark, "start: @json_body \"\\n```\\n\" " + std::string(p::kDeepSeekCallEnd));
    EXPECT_EQ(g->entries[1].json_schema, R"({"type":"object","properties":{"c":{"type":"string"}}})");
    EXPECT_TRUE(accepts(*g, "{\"c\":\"x\"}\n```\n" + std::string(p::kDeepSeekCallEnd)));
    g = p::deepseek_tool_call_grammar(tools, begin + "function" + sep + "unknown\n```json\n");
    EXPECT_EQ(g->entries[1].json_schema, R"({"type":"object"})");

    struct Named {
        std::optional<std::string_view> name;
        std::string schema;
    } named[] = {
        {"functions.get_weather", R"({"type":"object","properties":{"c":{"type":"string"}}})"},
        {"get_weather", R"({"type":"object","properties":{"c":{"type":"string"}}})"},
        {"other", R"({"type":"object"})"},
        {"nothing", R"({"type":"object"})"},
        {std::nullopt, R"({"type":"object"})"},
    };
    for (const Named& n : named) {
        auto s = named_tool_arguments_grammar(*m, n.name);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->entries.size(), 1u);
        EXPECT_EQ(s->entries[0].name, std::nullopt);
        EXPECT_EQ(s->entries[0].json_schema, n.schema);
    }
    const auto off = ToolCallingMatcher::create(ToolChoice::none(), tools);
    EXPECT_EQ(family_tool_call_grammar(*off, "<tool_call>"), std::nullopt);
    EXPECT_EQ(named_tool_arguments_grammar(*off, "other"), std::nullopt);
    const auto without = ToolCallingMatcher::create(ToolChoice::automatic(), std::nullopt);
    EXPECT_EQ(family_tool_call_grammar(*without, "<tool_call>"), std::nullopt);
}

TEST(ToolGrammar, Gemma4) {
    const std::string q = "<|\"|>";
    // The strict example: a required string, then an optional two-value enumeration.
    const std::vector<Tool> strict = {tool("get_weather", true,
                                           R"({"type":"object","properties":{"city":{"type":"string"},)"
                                           R"("unit":{"enum":["c","f"]}},"required":["city"]})")};
    constraint::GrammarSet g = p::build_gemma4_tool_call_grammar(strict);
    ASSERT_EQ(g.entries.size(), 1u);
    EXPECT_EQ(g.entries[0].name, "lark_grammar");
    const std::string expected =
        "start: b0\n"
        "p1: \"city\" \":\" gemma_string\n"
        "e3: <|\"|> \"c\" <|\"|> | <|\"|> \"f\" <|\"|>\n"
        "p2: \"unit\" \":\" e3\n"
        "w5: \",\" p2\n"
        "a4: p1 w5?\n"
        "b0: \"call:\" \"get_weather\" \"{\" a4 \"}\" <tool_call|>\n"
        "gemma_string: <|\"|> /[^<]*/ <|\"|>\n"
        "number: /-?(0|[1-9][0-9]*)(\\.[0-9]+)?/\n"
        "integer: /-?(0|[1-9][0-9]*)/\n"
        "boolean_val: \"true\" | \"false\"\n"
        "generic_args: generic_pair (\",\" generic_pair)* |\n"
        "generic_pair: GKEY \":\" any_value\n"
        "GKEY: /[a-zA-Z_][a-zA-Z0-9_]*/\n"
        "any_value: gemma_string | number | boolean_val | \"null\" | generic_array | generic_object\n"
        "generic_array: \"[\" (any_value (\",\" any_value)*)? \"]\"\n"
        "generic_object: \"{\" (generic_pair (\",\" generic_pair)*)? \"}\"";
    EXPECT_EQ(g.entries[0].lark, expected);
    EXPECT_TRUE(accepts(g, "call:get_weather{city:" + q + "Paris" + q + ",unit:" + q + "c" + q + "}<tool_call|>"));
    EXPECT_TRUE(accepts(g, "call:get_weather{city:" + q + "Paris" + q + "}<tool_call|>"));
    EXPECT_FALSE(accepts(g, "call:get_weather{unit:" + q + "c" + q + "}<tool_call|>"));

    // Required after optional is placed first; anyOf with null; type lists; names escaped.
    const std::vector<Tool> more = {
        tool("a\"b", true,
             R"({"properties":{"opt":{"anyOf":[{"type":"string"},{"type":"null"}]},"req":{"type":["string","null"]},)"
             R"("list":{"type":"array","items":{"type":"integer"}}},"required":["req"]})"),
        tool("plain")};
    g = p::build_gemma4_tool_call_grammar(more);
    const std::string& text = *g.entries[0].lark;
    EXPECT_NE(text.find("u2: gemma_string | \"null\""), std::string::npos) << text;
    EXPECT_NE(text.find("p3: \"req\" \":\" any_value"), std::string::npos) << text;
    EXPECT_NE(text.find("r5: \"[\" (integer (\",\" integer)*)? \"]\""), std::string::npos) << text;
    EXPECT_NE(text.find("a6: p3 w7? w8?"), std::string::npos) << text;
    EXPECT_NE(text.find("b0: \"call:\" \"a\\\"b\" \"{\" a6 \"}\" <tool_call|>"), std::string::npos) << text;
    EXPECT_NE(text.find("b9: \"call:\" \"plain\" \"{\" generic_args \"}\" <tool_call|>"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("start: b0 | b9\n"));
    EXPECT_TRUE(accepts(g, "call:plain{x:[1,true,null]}<tool_call|>"));

    // No strict tool: the fixed grammar.
    g = p::build_gemma4_tool_call_grammar({tool("x"), tool("y")});
    EXPECT_TRUE(g.entries[0].lark->starts_with("start: \"call:\" TOOL_NAME \"{\" args \"}\" <tool_call|>\n"
                                               "TOOL_NAME: \"x\" | \"y\"\nargs: pair (\",\" pair)* |\n"));
    EXPECT_TRUE(accepts(g, "call:y{k:" + q + "v" + q + ",n:-1.5}<tool_call|>"));
    EXPECT_FALSE(accepts(g, "call:z{}<tool_call|>"));
}

}  // namespace
