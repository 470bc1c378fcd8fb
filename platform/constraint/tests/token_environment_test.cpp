#include "platform/base/error.hpp"
#include "platform/constraint/token_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace constraint {
namespace {

TEST(TokenEnvironment, SpecialTokensAreMarkedBelowTheVocabularySize) {
    VocabularyDescription v;
    v.tokens = {"a", "b", "<s>", "\xFF" "x", "<|end|>"};
    v.special_tokens = {{2, "<s>"}, {3, "x"}, {4, "<|end|>"}, {9, "<beyond>"}};
    v.eos_tokens = {4};
    auto env = TokenEnvironment::create(v);
    EXPECT_EQ(env->token_bytes(2), "\xFF<s>");
    EXPECT_EQ(env->token_bytes(3), "\xFFx");  // already marked
    EXPECT_TRUE(env->is_special(4));
    EXPECT_FALSE(env->is_special(0));
    EXPECT_FALSE(env->special_token("<beyond>").has_value());
    EXPECT_EQ(env->special_token("<|end|>"), 4u);
    const TokenId ids[] = {0, 2, 1, 4};
    EXPECT_EQ(env->decode(ids, true), "a<s>b<|end|>");
    EXPECT_EQ(env->decode(ids, false), "ab");
    EXPECT_TRUE(env->is_eos(4));
    EXPECT_EQ(env->token_bytes(99), "");

    v.eos_tokens = {7};
    EXPECT_THROW(TokenEnvironment::create(v), base::Error);
}

TEST(TokenEnvironment, TrieAnswersExtensionsLikeBruteForce) {
    std::mt19937 rng(3);
    VocabularyDescription v;
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        const int len = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < len; ++k) t.push_back("abc\xC3\xFF"[rng() % 5]);
        v.tokens.push_back(t);  // duplicates included on purpose
    }
    v.tokens.push_back("");
    auto env = TokenEnvironment::create(v);
    for (TokenId id = 0; id < v.tokens.size(); ++id) {
        const std::string& mine = v.tokens[id];
        bool longer = std::any_of(v.tokens.begin(), v.tokens.end(), [&](const std::string& other) {
            return other.size() > mine.size() && other.compare(0, mine.size(), mine) == 0;
        });
        EXPECT_EQ(env->token_has_extensions(id), longer) << id;
        if (!mine.empty()) {
            auto found = env->token_with_bytes(mine);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(v.tokens[*found], mine);
            EXPECT_LE(*found, id);  // the first id with these bytes
        }
    }
    // Every token id appears exactly once in the trie.
    const TokenTrie& trie = env->trie();
    std::vector<int> count(v.tokens.size(), 0);
    for (std::uint32_t i = 0; i < trie.nodes().size(); ++i) {
        const auto token = trie.nodes()[i].token;
        if (token == TokenTrie::kNoToken) continue;
        if (token & TokenTrie::kMoreTokens) {
            for (TokenId t : trie.tokens_at(i)) ++count[t];
        } else {
            ++count[token];
        }
    }
    for (TokenId id = 0; id < v.tokens.size(); ++id) EXPECT_EQ(count[id], v.tokens[id].empty() ? 0 : 1) << id;
    EXPECT_TRUE(env->has_extensions(""));
    EXPECT_FALSE(env->has_extensions("zzz"));
}

TEST(TokenEnvironment, DecodesTokenizerForms) {
    struct Case {
        const char* token;
        std::optional<std::string> bytes;
    } byte_level[] = {
        {"\xC4\xA0hello", " hello"},                // Ġ is the space
        {"\xC4\x8A", "\n"},                         // Ċ is the line feed
        {"\xC3\xA2\xC4\xA2\xC4\xBB", "\xE2\x80\x99"},  // the bytes of U+2019
        {"\xC3\xBF", "\xFF"},
        {"abc", "abc"},
        {"\xE2\x96\x81", std::nullopt},  // not a byte-level character
    };
    for (const Case& c : byte_level) EXPECT_EQ(TokenEnvironment::byte_level_token_bytes(c.token), c.bytes) << c.token;
    EXPECT_EQ(TokenEnvironment::sentencepiece_token_bytes("\xE2\x96\x81the"), " the");
    EXPECT_EQ(TokenEnvironment::sentencepiece_token_bytes("<0x0A>"), "\n");
    EXPECT_EQ(TokenEnvironment::sentencepiece_token_bytes("<0xE2>"), "\xE2");
    EXPECT_EQ(TokenEnvironment::sentencepiece_token_bytes("<0xZZ>"), "<0xZZ>");
}

}  // namespace
}  // namespace constraint
