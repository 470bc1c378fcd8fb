#include "platform/http/uri.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Uri, PartsOfValidUris) {
    struct Case {
        std::string text, scheme, host;
        std::optional<std::uint16_t> port;
        std::string target, host_header;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9000/mcp?x=1#frag", "ws", "127.0.0.1", 9000, "/mcp?x=1", "127.0.0.1:9000"},
        {"ws://example.com", "ws", "example.com", std::nullopt, "/", "example.com"},
        {"http://user:pw@host:80/a", "http", "host", 80, "/a", "host:80"},
        {"ws://[::1]:8080/", "ws", "::1", 8080, "/", "[::1]:8080"},
        {"host:1234", "", "host", 1234, "/", "host:1234"},
        {"/only/path?q", "", "", std::nullopt, "/only/path?q", ""},
    };
    for (const auto& c : cases) {
        const auto uri = http::Uri::parse(c.text);
        EXPECT_EQ(uri.scheme(), c.scheme) << c.text;
        EXPECT_EQ(uri.host(), c.host) << c.text;
        EXPECT_EQ(uri.port(), c.port) << c.text;
        EXPECT_EQ(uri.target(), c.target) << c.text;
        EXPECT_EQ(uri.host_header(), c.host_header) << c.text;
    }
}

TEST(Uri, RefusalsNameTheReason) {
    struct Case {
        std::string text, reason;
    };
    const Case cases[] = {
        {"", "empty string"},
        {std::string(70000, 'a'), "uri too long"},
        {"ws://host/pa th", "invalid uri character"},
        {"ws://ho st/", "invalid uri character"},
        {"ws://host:99999/", "invalid port"},
        {"ws://host:12ab/", "invalid port"},
        {"ws://[::1/", "invalid authority"},
        {"ws://a:b:c/", "invalid authority"},
        {"ws://", "invalid format"},
        {"host/path", "invalid format"},
        {std::string(70, 'a') + "://host/", "scheme too long"},
    };
    for (const auto& c : cases) {
        try {
            http::Uri::parse(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const http::UriError& e) {
            EXPECT_EQ(e.reason(), c.reason) << c.text.substr(0, 40);
        }
    }
}

}  // namespace

TEST(FormDecoding, PairsInOrderWithEscapes) {
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
        {"code=%41%62c&&flag", {{"code", "Abc"}, {"flag", ""}}},
        {"bad=%4&pct=100%&hex=%zz", {{"bad", "%4"}, {"pct", "100%"}, {"hex", "%zz"}}},
        {"k%3Dv=x%26y", {{"k=v", "x&y"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(http::form_pairs(c.query), c.pairs) << c.query;
    EXPECT_EQ(http::form_decode("%FF"), "\xFF") << "bytes are kept, not checked";
}
