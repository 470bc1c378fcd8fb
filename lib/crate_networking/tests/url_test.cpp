// Request URLs: the client pair, the operation's pairs, encoding once.

#include "lib/crate_networking/network/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking::network;

BackendSettings settings(std::string host = "api.example.test") {
    BackendSettings s;
    s.api_host = std::move(host);
    s.client_secret = "abcdefghijklm";
    return s;
}

TEST(RequestUrl, BuildsTheFixedShape) {
    struct Case {
        std::string host;
        std::string path;
        QueryPairs pairs;
        std::string expected;
    };
    const std::string client = "client_id=quillmark&client_secret=abcdefghijklm";
    const Case cases[] = {
        {"api.example.test", "api/v1/login", {}, "https://api.example.test/api/v1/login?" + client},
        // A host with a port keeps it; the scheme stays https.
        {std::string(kDevelopmentHost), "api/v1/login", {}, "https://localhost:3001/api/v1/login?" + client},
        {"h", "", {}, "https://h/?" + client},
        // The path is copied as it is, placeholders included.
        {"h", "api/v1/profile/{userId}", {}, "https://h/api/v1/profile/{userId}?" + client},
        {"h", "api/v1/carousel", paging_query(20, 0), "https://h/api/v1/carousel?" + client + "&limit=20&offset=0"},
        {"h", "api/v1/carousel", paging_query(-1, 7), "https://h/api/v1/carousel?" + client + "&limit=-1&offset=7"},
        // Encoded exactly once, by the builder.
        {"h", "api/v1/search", with(paging_query(10, 0), "q", "a b&c#d%20+é"),
         "https://h/api/v1/search?" + client + "&limit=10&offset=0&q=a%20b%26c%23d%2520%2B%C3%A9"},
        {"h", "api/v1/search", with(paging_query(10, 0), "q", ""),
         "https://h/api/v1/search?" + client + "&limit=10&offset=0&q="},
        // A caller pair of the same name replaces the built-in value.
        {"h", "p", {{"client_id", "other"}}, "https://h/p?client_id=other&client_secret=abcdefghijklm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_request_url_with_query(settings(c.host), c.path, c.pairs), c.expected) << c.path;
    }
    EXPECT_EQ(build_request_url(settings(), "api/v1/login"),
              build_request_url_with_query(settings(), "api/v1/login", {}));
}

TEST(RequestUrl, PlaceholdersBecomeOneSegment) {
    const std::string url = build_request_url_with_query(settings("h"), "api/v1/song-bridge/{providerId}/{providerId}", {});
    EXPECT_EQ(replace_placeholder(url, "{providerId}", "12"),
              "https://h/api/v1/song-bridge/12/12?client_id=quillmark&client_secret=abcdefghijklm");
    EXPECT_EQ(replace_placeholder(url, "{providerId}", "a/b?c d#"),
              "https://h/api/v1/song-bridge/a%2Fb%3Fc%20d%23/a%2Fb%3Fc%20d%23?client_id=quillmark&client_secret="
              "abcdefghijklm");
    EXPECT_EQ(replace_placeholder("x{id}", "{id}", "{id}"), "x%7Bid%7D");
    // Dot segments are encoded so that nothing collapses them; other dots stay.
    for (auto [id, segment] : {std::pair{"..", "%2E%2E"}, std::pair{".", "%2E"}, std::pair{"...", "..."},
                               std::pair{"a..b", "a..b"}})
        EXPECT_EQ(replace_placeholder("/s/{id}/detail", "{id}", id), std::string("/s/") + segment + "/detail") << id;
}

TEST(Environments, NamesAndHosts) {
    EXPECT_EQ(environment_name(Environment::Development), "development");
    EXPECT_EQ(environment_name(Environment::Production), "production");
    EXPECT_EQ(environment_from_name("production"), Environment::Production);
    EXPECT_FALSE(environment_from_name("Production").has_value());
    EXPECT_EQ(environment_host(Environment::Development, settings()), "localhost:3001");
    EXPECT_EQ(environment_host(Environment::Production, settings()), "api.example.test");
    EXPECT_EQ(BackendSettings().client_id, "quillmark");
}

}  // namespace
