#include "velto-nimbrel-core/utils/byte_table.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"

#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace velto_nimbrel_core::utils {
namespace {

std::string chars(std::initializer_list<char32_t> cps) {
    std::string out;
    for (char32_t c : cps) base::utf8::append(out, c);
    return out;
}

TEST(TiktokenByteTable, Gpt2Mapping) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {" ", chars({0x120})},
        {"\n", chars({0x10A})},
        {"\xE4\xBD\xA0", chars({0xE4, 0xBD, 0x142})},
        {"\x7F", chars({0x121})},
        {"\xAD", chars({0x143})},
        {"\xFF", chars({0xFF})},
        {std::string(1, '\0'), chars({0x100})},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tiktoken_byte_table(c.bytes), c.text);

    // Independent rule: the printable ranges keep their code point, the
    // others take 256, 257, ... in byte order; every character distinct.
    std::set<std::string> seen;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const std::string text = tiktoken_byte_table(std::string(1, static_cast<char>(b)));
        EXPECT_EQ(text, chars({same ? static_cast<char32_t>(b) : next++})) << b;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(next, 0x144u);
}

TEST(Progress, SilentYieldsItemsWithoutBar) {
    for (const bool silent : {true, false}) {
        auto items = with_progress_bar(std::vector<int>{3, 1, 2}, silent);
        EXPECT_EQ(items->bar_id().has_value(), !silent);
        if (!silent) {
            const auto info = velto_tqdm::detail::bar_info(*items->bar_id());
            ASSERT_TRUE(info);
            EXPECT_EQ(info->total, 3u);
            EXPECT_EQ(info->unit, "it");
        }
        std::vector<int> seen;
        items->for_each([&](int v) { seen.push_back(v); });
        EXPECT_EQ(seen, (std::vector<int>{3, 1, 2}));
    }
    auto empty = with_progress_bar(std::vector<int>{}, false);
    ASSERT_TRUE(empty->bar_id());
    EXPECT_EQ(velto_tqdm::detail::bar_info(*empty->bar_id())->total, 0u);
    int count = 0;
    empty->for_each([&](int) { ++count; });
    EXPECT_EQ(count, 0);
}

TEST(Progress, NestedSilentLoadsHideGroups) {
    const auto before = new_progress_group();
    EXPECT_FALSE(before->hidden());
    {
        ProgressSuppressionGuard outer(true);
        {
            ProgressSuppressionGuard inner(true);
            ProgressSuppressionGuard loud(false);
            EXPECT_EQ(progress_suppression_depth(), 2u);
        }
        EXPECT_TRUE(new_progress_group()->hidden());
        EXPECT_FALSE(before->hidden());
    }
    EXPECT_FALSE(new_progress_group()->hidden());
    try {
        ProgressSuppressionGuard failing(true);
        throw std::runtime_error("load failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(progress_suppression_depth(), 0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
