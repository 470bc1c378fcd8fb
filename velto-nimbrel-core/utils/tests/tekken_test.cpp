#include "velto-nimbrel-core/utils/tekken.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>


namespace velto_nimbrel_core::utils {
namespace {

// A tekken.json in the layout Mistral checkpoints ship: settings, vocabulary
// entries with base64 bytes (and a token_str that is not read), special tokens.
constexpr const char* kTekken = R"({
  "config": {
    "pattern": "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+",
    "default_vocab_size": 6,
    "default_num_special_tokens": 2,
    "version": "v7"
  },
  "vocab": [
    {"rank": 0, "token_bytes": "YQ==", "token_str": "a"},
    {"rank": 1, "token_bytes": "Yg==", "token_str": "b"},
    {"rank": 2, "token_bytes": "YWI=", "token_str": "ab"},
    {"rank": 3, "token_bytes": "IA==", "token_str": " "}
  ],
  "special_tokens": [
    {"rank": 0, "token_str": "<unk>", "is_control": true},
    {"rank": 1, "token_str": "<s>", "is_control": true}
  ],
  "audio": null
}
)";

TEST(Tekken, ReadsTheFileLayout) {
    const pv_testing::TempDir dir;
    const auto path = dir / "tekken.json";
    pv_testing::write_text(path, kTekken);
    const TekkenTokenizer t = read_tekken(pv_testing::read_text(path));
    EXPECT_EQ(t.config.default_vocab_size, 6u);
    EXPECT_EQ(t.config.default_num_special_tokens, 2u);
    EXPECT_EQ(t.config.pattern, R"([^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+|\s+)");
    ASSERT_EQ(t.vocab.size(), 4u);
    const char* bytes[] = {"YQ==", "Yg==", "YWI=", "IA=="};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.vocab[i].rank, i);
        EXPECT_EQ(t.vocab[i].token_bytes, bytes[i]);
    }
    ASSERT_EQ(t.special_tokens.size(), 2u);
    EXPECT_EQ(t.special_tokens[0].token_str, "<unk>");
    EXPECT_EQ(t.special_tokens[1].rank, 1u);
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
