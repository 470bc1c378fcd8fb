// Lark grammars on the small vocabulary, checked against equivalent PCRE2 patterns.

#include "platform/base/error.hpp"
#include "platform/constraint/constraint.hpp"
#include "platform/constraint/tests/support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace constraint {
namespace {

class LarkConstraint : public ::testing::Test {
protected:
    void SetUp() override {
        vocab_ = testing::small_vocabulary();
        env_ = TokenEnvironment::create(vocab_.description);
    }
    testing::SmallVocabulary vocab_;
    std::shared_ptr<const TokenEnvironment> env_;
};

TEST_F(LarkConstraint, LanguagesMatchPcre) {
    ParserFactory factory(env_);
    const std::string tool = testing::kToolCallChar;
    struct Case {
        std::string lark;
        std::string pcre;
    } cases[] = {
        {"start: \"a\" b+\nb: \"x\" | \"yz\"", "a(?:x|yz)+"},
        {"start: NAME (\",\" NAME)*\nNAME: /[a-z]+/\n%ignore \" \"", " *[a-z]+(?: *, *[a-z]+)* *"},
        {"start: (\"ab\" | \"c\") ~ 2..3", "(?:ab|c){2,3}"},
        {"start: \"x\" [\"y\"] \"z\"", "xy?z"},
        {"start: NUM\nNUM: DIGIT+ (\".\" DIGIT+)?\n%import common.DIGIT", "[0-9]+(?:\\.[0-9]+)?"},
        {"// nested parentheses\nstart: \"(\" start \")\"\n     | \"x\"", "(?<s>\\((?&s)\\)|x)"},
        {"start: <tool_call> \"{\" /[a-z]+/ \"}\" </tool_call>", tool + "\\{[a-z]+\\}</tool_call>"},
        {"start: \"ok\"i \"!\"", "(?i:ok)!"},
        {"start: (\"a\"..\"c\")+ _end\n_end: \"--\" | \"-\"", "[a-c]+--?"},
        {"start: item+\n?item: WORD | INT\n%import common (WORD, INT)\n%ignore /[ \\n]+/",
         "[ \\n]*[a-zA-Z0-9][a-zA-Z0-9 \\n]*"},
        {"start: \"a\"* \"b\"?", "a*b?"},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lark);
        testing::expect_matches_pcre(factory, GrammarSet::lark(c.lark), c.pcre, 12, 30, seed++);
    }
}

TEST_F(LarkConstraint, ReferencesToJsonSchemaEntries) {
    ParserFactory factory(env_);
    GrammarSet set;
    GrammarEntry lark;
    lark.name = "lark_grammar";
    lark.lark = "start: @json_body </tool_call>";
    GrammarEntry body;
    body.name = "json_body";
    body.json_schema = R"({"type": "object", "properties": {"name": {"const": "foo"}, "ok": {"type": "boolean"}},
                          "required": ["name"], "additionalProperties": false})";
    set.entries = {lark, body};
    const std::string ws = "[ \\t\\n\\r]*";
    const std::string pattern = ws + "\\{" + ws + "\"name\"" + ws + ":" + ws + "\"foo\"" + ws + "(?:," + ws +
                                "\"ok\"" + ws + ":" + ws + "(?:true|false)" + ws + ")?\\}" + ws + "</tool_call>";
    testing::expect_matches_pcre(factory, set, pattern, 30, 40, 5);

    // The grammar ends with the closing item: the matcher stops by itself.
    auto m = factory.create_matcher(set);
    for (const char* piece : {"{\"", "name", "\":", "\"", "foo", "\"}", "</", "tool_call", ">"}) {
        m->consume_token(*env_->token_with_bytes(piece));
    }
    EXPECT_TRUE(m->is_stopped());
}

TEST_F(LarkConstraint, SpecialTokensAreProducedOnlyWhole) {
    ParserFactory factory(env_);
    auto m = factory.create_matcher(GrammarSet::lark("start: \"a\" <tool_call>"));
    m->consume_token(*env_->token_with_bytes("a"));
    TokenMask mask = m->compute_mask();
    EXPECT_EQ(mask.allowed_tokens(), std::vector<TokenId>{vocab_.tool_call});
    // The special token's text written out is not the special token.
    const TokenId text[] = {*env_->token_with_bytes("<to"), *env_->token_with_bytes("ol_")};
    EXPECT_EQ(m->validate_tokens(text), 0u);
    m->consume_token(vocab_.tool_call);
    EXPECT_TRUE(m->is_stopped());
}

TEST_F(LarkConstraint, ErrorsNameTheLineAndColumn) {
    ParserFactory factory(env_);
    struct Case {
        std::string lark;
        std::string message;
    } cases[] = {
        {"start: foo", "line 1, column 8: undefined rule foo"},
        {"start: \"a\"\nstart: \"b\"", "line 2, column 1: start is defined twice"},
        {"start: (\"a\"", "line 1, column 12: expected ')'"},
        {"start: A\nA: B\nB: A", "line 3, column 4: terminal A is defined in terms of itself"},
        {"a: \"x\"", "the grammar has no start rule"},
        {"start: <nope>", "line 1, column 8: the vocabulary has no special token <nope>"},
        {"start: @other", "line 1, column 8: unknown grammar reference @other"},
        {"start: /a(/", "line 1, column 10: in regular expression: unterminated group"},
        {"start: \"x\"\n%declare X", "line 2, column 1: unsupported directive %declare"},
        {"start: \"x\"\n%import common.NOPE", "line 2, column 16: common has no terminal NOPE"},
        {"start: \"x\"\n%ignore /a*/", "ignored terminal /a*/ matches the empty string"},
        {"start: \"x\" \"unterminated", "line 1, column 12: unterminated string"},
        {"start: x{1}", "line 1, column 9: rule templates are not supported"},
        {"start: A\nA: \"a\" start", "line 2, column 8: terminals cannot refer to rule start"},
        {"start: \"a\" ~ 3..1", "line 1, column 12: repetition range"},
    };
    for (const Case& c : cases) {
        try {
            factory.compile(GrammarSet::lark(c.lark));
            ADD_FAILURE() << c.lark << " compiled";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.lark << "\n" << e.what();
        }
    }
}

}  // namespace
}  // namespace constraint

namespace constraint {
namespace {

TEST(LarkLimits, ParserLimitsAreErrors) {
    auto vocab = testing::small_vocabulary();
    auto env = TokenEnvironment::create(vocab.description);
    const TokenId x = *env->token_with_bytes("x");
    // An ambiguous grammar whose Earley rows grow with every x.
    const GrammarSet ambiguous = GrammarSet::lark("start: a\na: \"x\" | a a | a a a");
    for (int which = 0; which < 2; ++which) {
        ParserLimits limits;
        if (which == 0) {
            limits.max_items_in_row = 30;
        } else {
            limits.step_max_items = 200;
        }
        ParserFactory factory(env, limits);
        auto m = factory.create_matcher(ambiguous);
        std::string message;
        for (int i = 0; i < 40 && message.empty(); ++i) {
            try {
                m->consume_token(x);
                m->compute_mask();
            } catch (const base::Error& e) {
                message = e.what();
            }
        }
        EXPECT_NE(message.find(which == 0 ? "a parser row holds more than 30 items" : "more than 200 items in one step"),
                  std::string::npos)
            << message;
        EXPECT_TRUE(m->is_error());
    }
    ParserLimits small;
    small.max_grammar_size = 10;
    EXPECT_THROW(ParserFactory(env, small).compile(GrammarSet::lark("start: \"a\" \"b\" \"c\" \"d\" \"e\" \"f\"")), base::Error);
}

}  // namespace
}  // namespace constraint

namespace constraint {
namespace {

// The tool-call grammars of the Gemma 4 and DeepSeek families, fed byte by byte.
TEST(ToolCallGrammars, GemmaAndDeepSeekShapes) {
    VocabularyDescription v;
    for (int c = 0; c < 0x80; ++c) v.tokens.push_back(std::string(1, static_cast<char>(c)));
    const char* specials[] = {"<|\"|>", "<tool_call|>", "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>"};
    for (const char* s : specials) {
        v.special_tokens.push_back({static_cast<TokenId>(v.tokens.size()), s});
        v.tokens.push_back(s);
    }
    v.tokens.push_back("<eos>");
    v.eos_tokens = {static_cast<TokenId>(v.tokens.size() - 1)};
    auto env = TokenEnvironment::create(v);
    ParserFactory factory(env);
    auto feed = [&](Matcher& m, const std::string& text) {
        for (std::size_t i = 0; i < text.size();) {
            bool matched = false;
            for (const char* s : specials) {
                if (text.compare(i, std::strlen(s), s) == 0) {
                    m.consume_token(*env->special_token(s));
                    i += std::strlen(s);
                    matched = true;
                    break;
                }
            }
            if (!matched) m.consume_token(static_cast<TokenId>(static_cast<unsigned char>(text[i++])));
        }
    };
    const std::string gemma =
        "start: \"call:\" TOOL_NAME \"{\" args \"}\" <tool_call|>\n"
        "TOOL_NAME: \"get_weather\" | \"get_time\"\n"
        "args: pair (\",\" pair)* |\n"
        "pair: KEY \":\" value\n"
        "KEY: /[a-zA-Z_][a-zA-Z0-9_]*/\n"
        "value: gemma_string | number | \"true\" | \"false\" | \"null\" | array | object\n"
        "gemma_string: <|\"|> /[^<]*/ <|\"|>\n"
        "number: /-?(0|[1-9][0-9]*)(\\.[0-9]+)?/\n"
        "array: \"[\" (value (\",\" value)*)? \"]\"\n"
        "object: \"{\" (pair (\",\" pair)*)? \"}\"\n";
    auto m = factory.create_matcher(GrammarSet::lark(gemma));
    feed(*m, "call:get_weather{location:<|\"|>Paris<|\"|>,days:3,opts:[1,{a:null}]}");
    EXPECT_FALSE(m->is_stopped());
    feed(*m, "<tool_call|>");
    EXPECT_TRUE(m->is_stopped());
    // "<" cannot appear inside a string; the string marker is the special token only.
    auto s = factory.create_matcher(GrammarSet::lark(gemma));
    feed(*s, "call:get_time{a:<|\"|>x");
    const TokenId lt = '<';
    EXPECT_FALSE(s->compute_mask().allowed(lt));

    GrammarSet deepseek;
    GrammarEntry lark;
    lark.name = "lark_grammar";
    lark.lark = std::string("start: @json_body \"\\n```\\n\" ") + specials[2];
    GrammarEntry body;
    body.name = "json_body";
    body.json_schema = R"({"type": "object"})";
    deepseek.entries = {lark, body};
    auto d = factory.create_matcher(deepseek);
    feed(*d, "{\"city\": \"Paris\"}\n```\n");
    EXPECT_FALSE(d->is_stopped());
    feed(*d, specials[2]);
    EXPECT_TRUE(d->is_stopped());
}

}  // namespace
}  // namespace constraint
