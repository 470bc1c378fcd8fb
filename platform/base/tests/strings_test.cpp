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
