#include "platform/http/headers.hpp"
#include "platform/http/status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Headers, NamesAndValuesAreValidated) {
    struct Case {
        std::string text;
        bool name_ok;
        bool value_ok;
    };
    const Case cases[] = {
        {"Content-Type", true, true},
        {"x_custom!#$%&'*+.^`|~", true, true},
        {"", false, true},
        {"has space", false, true},
        {"colon:", false, true},
        {"tab\there", false, true},
        {"line\nfeed", false, false},
        {"cr\rx", false, false},
        {"del\x7f", false, false},
        {std::string("nul\0x", 5), false, false},
        {"caf\xC3\xA9", false, true},  // bytes from 0x80 are fine in values
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::is_valid_header_name(c.text), c.name_ok) << c.text;
        EXPECT_EQ(http::is_valid_header_value(c.text), c.value_ok) << c.text;
    }
}

TEST(Headers, LookupIgnoresCaseAndKeepsEveryValue) {
    http::HeaderMap h;
    h.append("Accept", "application/json");
    h.append("accept", "text/event-stream");
    h.append("X-One", "1");
    EXPECT_EQ(h.get("ACCEPT").value(), "application/json");
    EXPECT_EQ(h.get_all("Accept"), (std::vector<std::string_view>{"application/json", "text/event-stream"}));
    h.set("ACCEPT", "*/*");
    EXPECT_EQ(h.get_all("accept"), (std::vector<std::string_view>{"*/*"}));
    EXPECT_FALSE(h.get("missing").has_value());
    h.remove("x-one");
    EXPECT_EQ(h.size(), 1u);
}

TEST(Headers, ContentTypeParts) {
    EXPECT_EQ(http::media_type(" Text/HTML ; charset=utf-8"), "text/html");
    EXPECT_EQ(http::header_parameter("text/plain; charset=\"ISO-8859-1\"", "charset").value(), "ISO-8859-1");
    EXPECT_EQ(http::header_parameter("text/plain;format=flowed; CHARSET=koi8-r", "charset").value(), "koi8-r");
    EXPECT_FALSE(http::header_parameter("text/plain", "charset").has_value());
}

TEST(Status, TextNamesTheStandardPhrase) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
    EXPECT_TRUE(http::is_success(204));
    EXPECT_FALSE(http::is_success(300));
}

}  // namespace
