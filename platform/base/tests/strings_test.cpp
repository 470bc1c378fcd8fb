#include "platform/base/strings.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Strings, SplitJoinTrimReplace) {
    EXPECT_EQ(base::split("a::b::", "::"), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(base::split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(base::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(base::trim(" \t x y \n"), "x y");
    EXPECT_EQ(base::trim("   "), "");
    EXPECT_EQ(base::replace_all("aaa", "a", "bb"), "bbbbbb");
    EXPECT_EQ(base::replace_all("abc", "", "x"), "abc");
    EXPECT_TRUE(base::equals_ignore_case_ascii("Content-Type", "content-type"));
    EXPECT_EQ(base::to_lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}
}  // namespace

namespace {

TEST(Strings, DebugQuoteEscapesControlCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\"q\" \\", R"("\"q\" \\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"'single' \xC3\xA9", "\"'single' \xC3\xA9\""},
    };
    for (const Case& c : cases) EXPECT_EQ(base::debug_quote(c.text), c.expected) << c.expected;
}

}  // namespace
