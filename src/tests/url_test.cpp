#include "src/network/url.hpp"

#include <gtest/gtest.h>

namespace {

using app_lib::network::form_pairs;
using app_lib::network::parse_url;
using app_lib::network::UrlError;

TEST(Url, AbsoluteAddressesAndTheirFaults) {
    struct Case {
        const char* text;
        const char* error;  // "" when it parses
        const char* host;
        const char* query;
    };
    const Case cases[] = {
        {"https://example.com/signin?x=1#top", "", "example.com", "x=1"},
        {"http://127.0.0.1:8000/?email=a", "", "127.0.0.1", "email=a"},
        {"HTTPS://Example.COM", "", "example.com", ""},
        {"pictova://open/song-42", "", "open", ""},
        {"mailto:someone@example.com", "", "", ""},
        {"/signin", "relative URL without a base", "", ""},
        {"signin", "relative URL without a base", "", ""},
        {"", "relative URL without a base", "", ""},
        {"1http://x", "relative URL without a base", "", ""},
        {"https://", "empty host", "", ""},
        {"http://host:99999/", "invalid port number", "", ""},
        {"http://host:8a/", "invalid port number", "", ""},
        {"http://ho st/", "invalid domain character", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (*c.error) {
            try {
                parse_url(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const UrlError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        auto url = parse_url(c.text);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.query.value_or(""), c.query);
    }
}

TEST(Url, QueriesDecodeAsFormsDo) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_pairs("a=1&b=x+y&c=%41%2b%zz&&d&e=%"),
              (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A+%zz"}, {"d", ""}, {"e", "%"}}));
    EXPECT_EQ(form_pairs("n%20m=%C3%A9%FF"), (Pairs{{"n m", "é\xEF\xBF\xBD"}}));
    EXPECT_TRUE(form_pairs("").empty());
    EXPECT_EQ(app_lib::network::without_query("http://h/p?token=x#f"), "http://h/p");
}

}  // namespace
