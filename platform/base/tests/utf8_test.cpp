#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace {
using namespace base::utf8;

TEST(Utf8, ValidUpToAndLossy) {
    struct Case {
        std::string input;
        std::size_t valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"h\xC3\xA9llo", 6, "h\xC3\xA9llo"},
        {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", 1, "a" + R + "b"},
        {"\xC0\xAF", 0, R + R},                       // overlong lead is never valid
        {"\xE2\x82", 0, R},                           // truncated: one maximal subpart
        {"\xE2\x82x", 0, R + "x"},
        {"\xED\xA0\x80", 0, R + R + R},               // surrogate half
        {"\xF4\x90\x80\x80", 0, R + R + R + R},       // above U+10FFFF
        {"\xF0\x9F\x98", 0, R},
        {"ok\x80\x80", 2, "ok" + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_up_to(c.input), c.valid) << c.lossy;
        EXPECT_EQ(to_valid_lossy(c.input), c.lossy);
    }
}

TEST(Utf8, DecodeEncodeRoundTrip) {
    for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
        const std::string s = encode(cp);
        std::size_t pos = 0;
        auto back = decode(s, pos);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, cp);
        EXPECT_EQ(pos, s.size());
    }
    std::size_t pos = 0;
    EXPECT_FALSE(decode("\xE2\x82", pos).has_value());
    EXPECT_EQ(pos, 0u);
}

TEST(Utf8, CompletePrefixHoldsBackAnUnfinishedCharacter) {
    struct Case {
        std::string input;
        std::size_t expected;
    };
    const Case cases[] = {
        {"abc", 3},
        {"ab\xE2\x82", 2},
        {"ab\xE2\x82\xAC", 5},
        {"\xF0\x9F\x98", 0},
        {"a\x80", 2},  // a stray continuation byte is not held back
    };
    for (const auto& c : cases) EXPECT_EQ(complete_prefix(c.input), c.expected) << c.input;
    EXPECT_EQ(count_chars("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}
}  // namespace
