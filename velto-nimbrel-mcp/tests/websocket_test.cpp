#include "velto-nimbrel-mcp/client.hpp"
#include "velto-nimbrel-mcp/websocket_transport.hpp"

#include "platform/base/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "tools/loopback/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace mcp = velto_nimbrel_mcp;

namespace {

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "<no failure>";
}

std::string text_result(const std::string& id, const std::string& text) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)" + json::quote(text) + "}]}}";
}

// A tool-protocol server over WebSocket. "pair" calls are answered two at a
// time in reverse order; "close" makes the server close the connection.
void serve(pv_loopback::WebSocketPeer& peer, std::vector<std::string>& seen, std::mutex& mutex) {
    std::vector<std::pair<std::string, std::string>> held;
    while (auto text = peer.read()) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(*text);
        }
        const json::Value m = json::parse(*text);
        if (!m.find("id")) continue;
        const std::string id = json::write(*m.find("id"));
        const std::string method = m.find("method")->as_string();
        if (method == "initialize") {
            peer.send_ping("p");
            peer.send_text(R"({"jsonrpc":"2.0","method":"notifications/message"})");
            peer.send_text(R"({"jsonrpc":"2.0","id":"1","result":{"wrong":"string id"}})");
            peer.send_text(R"({"jsonrpc":"2.0","id":1.0,"result":{"wrong":"float id"}})");
            peer.send_text("[1,2]");
            peer.send_text(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
            continue;
        }
        if (method == "tools/list") {
            peer.send_text(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"pair"},{"name":"close"}]}})");
            continue;
        }
        const std::string name = m.find("params")->find("name")->as_string();
        if (name == "close") {
            peer.close(1000, "bye");
            return;
        }
        held.emplace_back(id, json::write(*m.find("params")->find("arguments")));
        if (held.size() == 2) {
            for (auto it = held.rbegin(); it != held.rend(); ++it) peer.send_text(text_result(it->first, it->second));
            held.clear();
        }
    }
}

struct FakeWsServer {
    FakeWsServer() : server([this](pv_loopback::WebSocketPeer& peer) {
        {
            std::lock_guard lock(mutex);
            headers = peer.request_headers();
        }
        serve(peer, seen, mutex);
    }) {}
    std::mutex mutex;
    std::vector<std::string> seen;
    http::HeaderMap headers;
    pv_loopback::WebSocketServer server;
};

TEST(WebSocketTransport, StartUpCallsAndTheServersClose) {
    FakeWsServer fake;
    mcp::McpClientConfig config;
    mcp::McpServerConfig s{.id = "w", .name = "w", .source = {mcp::McpServerSource::WebSocket{fake.server.url("/mcp"), {}, std::map<std::string, std::string>{{"X-Extra", "x\xC3\xA9"}}}}};
    s.bearer_token = "tok";
    config.servers.push_back(s);
    config.tool_timeout_secs = 5;
    mcp::McpClient client(config);
    client.initialize();
    ASSERT_EQ(client.tools.size(), 2u);
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.headers.get("Authorization"), "Bearer tok");
        EXPECT_EQ(fake.headers.get("X-Extra"), "x\xC3\xA9");
        EXPECT_EQ(fake.headers.get("Sec-WebSocket-Version"), "13");
        ASSERT_GE(fake.seen.size(), 2u);
        EXPECT_EQ(fake.seen[0].rfind(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)", 0), 0u);
        EXPECT_EQ(fake.seen[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

    // Two calls at once, answered in reverse order, each get their own reply.
    std::string first, second;
    std::thread t([&] { first = client.tool_callbacks.at("pair")->call({"pair", R"({"n":1})"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second = client.tool_callbacks.at("pair")->call({"pair", R"({"n":2})"});
    t.join();
    EXPECT_EQ(first, R"({"n":1})");
    EXPECT_EQ(second, R"({"n":2})");

    EXPECT_EQ(failure_of([&] { client.tool_callbacks.at("close")->call({"close", "{}"}); }), "WebSocket connection closed by server");
    EXPECT_EQ(failure_of([&] { client.tool_callbacks.at("pair")->call({"pair", "{}"}); }), "WebSocket connection closed by server");
}

TEST(WebSocketTransport, AfterCloseAndPastADeadline) {
    std::mutex mutex;
    std::vector<std::string> seen;
    pv_loopback::WebSocketServer silent([&](pv_loopback::WebSocketPeer& peer) {
        while (auto text = peer.read()) {
            std::lock_guard lock(mutex);
            seen.push_back(*text);
        }
    });
    auto transport = mcp::WebSocketTransport::create(silent.url("/"), {}, std::nullopt);
    transport->ping();
    EXPECT_THROW(transport->send_request("ping", json::Value(), mcp::Clock::now() + std::chrono::milliseconds(200)),
                 mcp::DeadlinePassed);
    transport->close();
    EXPECT_EQ(failure_of([&] { transport->send_notification(); }).rfind("Failed to send WebSocket message: ", 0), 0u);
}

TEST(WebSocketTransport, ConnectionFailures) {
    pv_loopback::WebSocketServer refusing([](pv_loopback::WebSocketPeer&) {}, 403);
    const int closed_port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }();
    struct Case {
        std::string url;
        std::map<std::string, std::string> headers;
        std::string failure;  // its start
    };
    const Case cases[] = {
        {"", {}, "Invalid WebSocket URL: empty string"},
        {std::string(70000, 'a'), {}, "Invalid WebSocket URL: uri too long"},
        {"ws://ho st/", {}, "Invalid WebSocket URL: invalid uri character"},
        {"ws://host:99999/", {}, "Invalid WebSocket URL: invalid port"},
        {"ws://[::1/", {}, "Invalid WebSocket URL: invalid authority"},
        {"ws://", {}, "Invalid WebSocket URL: invalid format"},
        {std::string(70, 'a') + "://host/", {}, "Invalid WebSocket URL: scheme too long"},
        {"ws://127.0.0.1:1/", {{"Bad Key", "v"}}, "Invalid header key: invalid HTTP header name"},
        {"ws://127.0.0.1:1/", {{"K", "a\nb"}}, "Invalid header value: failed to parse header value"},
        {"wss://127.0.0.1:" + std::to_string(refusing.port()) + "/", {}, "WebSocket connection failed: URL error: TLS support not compiled in"},
        {"http://127.0.0.1/", {}, "WebSocket connection failed: URL error: URL scheme not supported"},
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", {}, "WebSocket connection failed: IO error: "},
        {refusing.url("/"), {}, "WebSocket connection failed: HTTP error: 403"},
    };
    for (const Case& c : cases) {
        const std::string got = failure_of([&] { mcp::WebSocketTransport::create(c.url, c.headers, std::nullopt); });
        EXPECT_EQ(got.rfind(c.failure, 0), 0u) << c.url.substr(0, 40) << " -> " << got;
    }
}

TEST(WebSocketTransport, ASilentListenerIsBounded) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    mcp::McpClientConfig config;
    config.servers.push_back({.id = "s", .name = "s",
                              .source = {mcp::McpServerSource::WebSocket{"ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 1}}});
    mcp::McpClient client(config);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { client.initialize(); }).rfind("WebSocket connection failed: ", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ::close(fd);
}

}  // namespace
