#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(Server, BindsTheFirstFreePortOfAList) {
    http::Server holder1, holder2;
    const auto taken1 = holder1.bind(0);
    const auto taken2 = holder2.bind(0);
    holder1.start();
    holder2.start();
    try {
        http::Server server;
        server.bind(taken1);
        ADD_FAILURE() << "bound a taken port";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), std::strerror(EADDRINUSE));
    }
    const int free_port = pv_testing::free_loopback_port();
    const std::array<std::uint16_t, 3> ports = {taken1, taken2, static_cast<std::uint16_t>(free_port)};
    http::Server server;
    EXPECT_EQ(server.bind_first_free(ports), free_port);

    http::Server none;
    const std::array<std::uint16_t, 2> all_taken = {taken1, taken2};
    EXPECT_THROW(none.bind_first_free(all_taken), base::Error);
}

TEST(Server, RoutesInOrderWithMatchesAndErrors) {
    http::Server server;
    server.route("GET", "/item/([a-z]+)", [](const http::ServerRequest& req, http::ServerResponse& res) {
        res.set_body("item " + req.matches.at(1) + " q=" + req.query, "text/plain");
    });
    server.route("*", "/item/.*", [](const http::ServerRequest& req, http::ServerResponse& res) {
        res.set_body("fallback " + req.method, "text/plain");
    });
    server.route("GET", "/throws", [](const http::ServerRequest&, http::ServerResponse&) {
        throw std::runtime_error("handler broke");
    });
    server.start();
    http::Client client;
    EXPECT_EQ(client.get(server.url("/item/abc?x=1&y=%20")).send().text(), "item abc q=x=1&y=%20");
    EXPECT_EQ(client.get(server.url("/item/123")).send().text(), "fallback GET");
    EXPECT_EQ(client.post(server.url("/item/abc")).send().text(), "fallback POST");
    EXPECT_EQ(client.get(server.url("/nowhere")).send().status(), 404);
    auto broken = client.get(server.url("/throws")).send();
    EXPECT_EQ(broken.status(), 500);
    EXPECT_EQ(broken.text(), "handler broke");
}

TEST(Server, StopsFromItsOwnHandler) {
    http::Server server;
    std::atomic<int> served{0};
    server.route("GET", ".*", [&](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_body("Done!", "text/html");
        if (++served == 1) server.stop();
    });
    server.start();
    http::Client client;
    EXPECT_EQ(client.get(server.url("/callback?code=1")).send().text(), "Done!");
    EXPECT_TRUE(pv_testing::eventually([&] { return !server.running(); }));
    EXPECT_THROW(client.get(server.url("/again")).send(), http::Error);
}

}  // namespace
