#include "platform/http/charset.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Charset, BomThenCharsetThenUtf8) {
    struct Case {
        std::string bytes;
        std::optional<std::string> content_type;
        std::string expected;
    };
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"plain", std::nullopt, "plain"},
        {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"\x80 euro", "text/plain; charset=windows-1252", "\xE2\x82\xAC euro"},
        {"caf\xE9", "text/plain", "caf" + R},                               // not UTF-8: replaced
        {"a\xFF" "b", "application/json; charset=utf-8", "a" + R + "b"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=ISO-8859-1", "hi"},        // a BOM wins over the charset
        {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},             // UTF-16LE BOM
        {std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},  // UTF-16BE BOM
        {std::string("h\0\x3D\xD8\x00\xDE", 6), "text/plain; charset=utf-16le", "h\xF0\x9F\x98\x80"},
        {std::string("\0h\xD8\x3D", 4), "text/plain; charset=utf-16be", "h" + R},  // unpaired surrogate
        {"\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=koi8-r",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // "Привет" via iconv
        {"caf\xC3\xA9", "text/plain; charset=no-such-encoding", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ct;
        if (c.content_type) ct = *c.content_type;
        EXPECT_EQ(http::decode_text(c.bytes, ct), c.expected) << c.content_type.value_or("(none)");
    }
}

}  // namespace
