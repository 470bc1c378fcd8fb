// Regular-expression constraints on the small vocabulary, checked against PCRE2.

#include "platform/base/error.hpp"
#include "platform/constraint/constraint.hpp"
#include "platform/constraint/tests/support.hpp"

#include <gtest/gtest.h>

#include <random>

namespace constraint {
namespace {

using testing::Pcre;

class RegexConstraint : public ::testing::Test {
protected:
    void SetUp() override {
        vocab_ = testing::small_vocabulary();
        env_ = TokenEnvironment::create(vocab_.description);
    }
    testing::SmallVocabulary vocab_;
    std::shared_ptr<const TokenEnvironment> env_;
};

// Patterns written so that PCRE2 reads them the same way (ASCII classes).
const char* const kPatterns[] = {
    "abc",
    "a*",
    "(ab|cd)+e?",
    "[0-9]{2,4}",
    "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
    "\"([^\"\\\\]|\\\\.)*\"",
    "(?i)foo|bar",
    "x{3}y{0,2}",
    "[a-c]+\\d\\w*",
    "\xC3\xA9+|\xE6\x97\xA5\xE6\x9C\xAC",
    "[^a-z\\n]{1,3}",
    "(?:foo|foobar|fo)baz?",
    ".{0,5}",
    "\\{\"name\": \"[a-z]{1,8}\"\\}",
    "",
};

TEST_F(RegexConstraint, MasksMatchBruteForceAndWalksMatchPcre) {
    ParserFactory factory(env_);
    std::mt19937 rng(7);
    for (const char* pattern : kPatterns) {
        SCOPED_TRACE(pattern);
        Pcre reference(pattern);
        auto viable = [&](const std::string& s) { return reference.viable_prefix(s); };
        auto complete = [&](const std::string& s) { return reference.full_match(s); };
        for (int walk = 0; walk < 12; ++walk) {
            auto m = factory.create_matcher(GrammarSet::regex(pattern));
            std::string text;
            std::vector<TokenMask> masks;
            for (int step = 0; step < 24; ++step) {
                TokenMask mask = m->compute_mask();
                ASSERT_EQ(testing::check_mask(*env_, mask, text, viable, complete), "");
                masks.push_back(mask);
                std::vector<TokenId> allowed = mask.allowed_tokens();
                if (allowed.empty() || m->is_stopped()) break;
                TokenId t = allowed[std::uniform_int_distribution<std::size_t>(0, allowed.size() - 1)(rng)];
                m->consume_token(t);
                if (env_->is_eos(t)) {
                    EXPECT_TRUE(reference.full_match(text)) << text;
                    EXPECT_TRUE(m->is_stopped());
                    break;
                }
                text += env_->token_bytes(t);
                EXPECT_EQ(m->is_accepting(), reference.full_match(text)) << text;
            }
            // Rolling back one token at a time gives back every earlier mask.
            while (m->consumed_tokens() > 0) {
                const std::size_t n = m->consumed_tokens();
                m->rollback(1);
                ASSERT_LT(n - 1, masks.size());
                EXPECT_EQ(m->compute_mask().words, masks[n - 1].words) << "after rollback to " << n - 1;
            }
        }
    }
}

TEST_F(RegexConstraint, StopsWhenNothingCanFollow) {
    ParserFactory factory(env_);
    auto m = factory.create_matcher(GrammarSet::regex("ab"));
    EXPECT_FALSE(m->is_stopped());
    const TokenId ab = *env_->token_with_bytes("ab");
    m->consume_token(ab);
    EXPECT_TRUE(m->is_accepting());
    EXPECT_TRUE(m->is_stopped());
    // A stopped matcher allows only the end of sequence.
    EXPECT_EQ(m->compute_mask().allowed_tokens(), std::vector<TokenId>{vocab_.eos});
    m->rollback(1);
    EXPECT_FALSE(m->is_stopped());

    auto empty = factory.create_matcher(GrammarSet::regex(""));
    EXPECT_TRUE(empty->is_stopped());
}

TEST_F(RegexConstraint, RefusedTokenIsAnErrorUntilRolledBack) {
    ParserFactory factory(env_);
    auto m = factory.create_matcher(GrammarSet::regex("[0-9]+"));
    const TokenId one = *env_->token_with_bytes("1");
    const TokenId a = *env_->token_with_bytes("a");
    const TokenId seq[] = {one, one, a, one};
    EXPECT_EQ(m->validate_tokens(seq), 2u);
    EXPECT_EQ(m->consumed_tokens(), 0u);
    m->consume_token(one);
    EXPECT_THROW(m->consume_token(a), base::Error);
    EXPECT_TRUE(m->is_error());
    EXPECT_NE(m->error_message().find("not allowed"), std::string::npos);
    EXPECT_THROW(m->compute_mask(), base::Error);
    m->rollback(0);
    EXPECT_FALSE(m->is_error());
    EXPECT_TRUE(m->compute_mask().allowed(one));
    EXPECT_THROW(m->rollback(5), base::Error);
}

TEST_F(RegexConstraint, SyntaxErrorsGivePositions) {
    ParserFactory factory(env_);
    struct Case {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"ab(c", "position 2: unterminated group"},
        {"a)", "position 1: unbalanced ')'"},
        {"[a-", "position 0: unterminated character class"},
        {"*a", "position 0: nothing to repeat"},
        {"a{3,1}", "position 1: repetition range"},
        {"(?=a)b", "position 0: look-around is not supported"},
        {"(a)\\1", "position 3: backreferences are not supported"},
        {"a\\bb", "position 1: word boundaries are not supported"},
        {"a^b", "position 1: anchors"},
        {"[z-a]", "position 1: class range out of order"},
        {"\\q", "position 0: unknown escape"},
    };
    for (const Case& c : cases) {
        try {
            factory.compile(GrammarSet::regex(c.pattern));
            ADD_FAILURE() << c.pattern << " compiled";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.pattern << ": " << e.what();
        }
    }
}

TEST_F(RegexConstraint, LexerStateLimitIsAnError) {
    ParserLimits limits;
    limits.max_lexer_states = 3;
    ParserFactory factory(env_, limits);
    auto m = factory.create_matcher(GrammarSet::regex("[a-z]{40}"));
    EXPECT_THROW(m->compute_mask(), base::Error);
    EXPECT_TRUE(m->is_error());
    EXPECT_NE(m->error_message().find("lexer states"), std::string::npos);
}

}  // namespace
}  // namespace constraint

namespace constraint {
namespace {

// Deep nesting in a grammar is an error, not a stack overflow.
TEST(GrammarNesting, DeepNestingIsRefusedInEveryFrontEnd) {
    const auto env = TokenEnvironment::create(VocabularyDescription{{"a", "b"}, {}, {}});
    ParserFactory factory(env);
    const std::size_t deep = 100000;
    std::string schema;
    for (std::size_t i = 0; i < deep; ++i) schema += R"({"type":"array","items":)";
    schema += R"({"type":"string"})";
    for (std::size_t i = 0; i < deep; ++i) schema += "}";
    const std::pair<const char*, GrammarSet> cases[] = {
        {"regex", GrammarSet::regex(std::string(deep, '(') + "a" + std::string(deep, ')'))},
        {"lark", GrammarSet::lark("start: " + std::string(deep, '(') + "\"a\"" + std::string(deep, ')'))},
        {"json schema", GrammarSet::json_schema(schema)},
        {"regex quantifiers", GrammarSet::regex("a" + std::string(deep, '*'))},
        {"lark quantifiers", GrammarSet::lark("start: \"a\"" + std::string(deep, '?'))},
    };
    for (const auto& [name, grammar] : cases) {
        try {
            factory.compile(grammar);
            ADD_FAILURE() << name << " compiled";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << name << ": " << e.what();
        }
    }
    // Nesting within the limits compiles.
    const std::size_t fine = 100;
    EXPECT_NO_THROW(factory.compile(GrammarSet::regex(std::string(fine, '(') + "a" + std::string(fine, ')') + "**")));
    EXPECT_NO_THROW(factory.compile(
        GrammarSet::lark("start: " + std::string(fine, '(') + "\"a\"" + std::string(fine, ')') + "?*")));
}

}  // namespace
}  // namespace constraint
