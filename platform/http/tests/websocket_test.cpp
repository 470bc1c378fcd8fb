#include "platform/http/websocket.hpp"
#include "tools/loopback/loopback.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace ws = http::websocket;
using Kind = ws::Message::Kind;

TEST(WebSocket, TextBothWaysWithTheHandshakeHeaders) {
    std::promise<std::string> seen_headers;
    pv_loopback::WebSocketServer server([&](pv_loopback::WebSocketPeer& peer) {
        seen_headers.set_value(std::string(peer.request_headers().get("Authorization").value_or("")) + "|" +
                               std::string(peer.request_headers().get("Host").value_or("")) + "|" + peer.target());
        while (auto text = peer.read()) peer.send_text("echo " + *text);
    });
    ws::HandshakeRequest request(server.url("/mcp?session=1"));
    request.set_header("authorization", "Bearer abc");
    request.set_header("Authorization", "Bearer tok");  // replaces, whatever the case
    request.set_header("Host", "example.test");
    auto [sender, receiver, handshake] = ws::connect(request);
    EXPECT_EQ(handshake.status, 101);
    EXPECT_EQ(seen_headers.get_future().get(), "Bearer tok|example.test|/mcp?session=1");

    sender.send_text("{\"id\":1}");
    sender.send_text("caf\xC3\xA9");
    auto first = receiver.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::Text);
    EXPECT_EQ(first->data, "echo {\"id\":1}");
    EXPECT_EQ(receiver.next()->data, "echo caf\xC3\xA9");

    EXPECT_THROW(request.set_header("bad key", "x"), base::Error);
    EXPECT_THROW(request.set_header("X", "line\nfeed"), base::Error);
}

TEST(WebSocket, PingsArePongedAndSeen) {
    std::promise<std::vector<std::string>> pongs;
    pv_loopback::WebSocketServer server([&](pv_loopback::WebSocketPeer& peer) {
        peer.send_ping("are you there");
        peer.send_text("after ping");
        // The client's automatic pong arrives while the server reads on.
        auto text = peer.read();
        pongs.set_value(peer.pongs());
        if (text) peer.send_text("got " + *text);
        while (peer.read()) {
        }
    });
    auto connection = ws::connect(ws::HandshakeRequest(server.url()));
    auto ping = connection.receiver.next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, Kind::Ping);
    EXPECT_EQ(ping->data, "are you there");
    EXPECT_EQ(connection.receiver.next()->data, "after ping");
    connection.sender.send_text("hi");
    EXPECT_EQ(pongs.get_future().get(), std::vector<std::string>{"are you there"});
    EXPECT_EQ(connection.receiver.next()->data, "got hi");

    // Our own ping gets the server's automatic pong.
    connection.sender.ping("p1");
    auto pong = connection.receiver.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, Kind::Pong);
    EXPECT_EQ(pong->data, "p1");
}

TEST(WebSocket, ServerCloseIsAnsweredAndEndsTheStream) {
    std::promise<std::optional<std::uint16_t>> client_reply;
    pv_loopback::WebSocketServer server([&](pv_loopback::WebSocketPeer& peer) {
        peer.send_text("bye soon");
        peer.close(1001, "going away");
        client_reply.set_value(peer.close_code());
    });
    auto connection = ws::connect(ws::HandshakeRequest(server.url()));
    EXPECT_EQ(connection.receiver.next()->data, "bye soon");
    auto close = connection.receiver.next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::Close);
    ASSERT_TRUE(close->close);
    EXPECT_EQ(close->close->code, 1001);
    EXPECT_EQ(close->close->reason, "going away");
    EXPECT_FALSE(connection.receiver.next());
    EXPECT_EQ(client_reply.get_future().get(), std::optional<std::uint16_t>(1001));  // the automatic close reply
    try {
        connection.sender.send_text("too late");
        ADD_FAILURE() << "sent after close";
    } catch (const ws::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Trying to work with closed connection");
    }
}

TEST(WebSocket, ClientCloseReachesTheServer) {
    std::promise<std::optional<std::uint16_t>> seen;
    pv_loopback::WebSocketServer server([&](pv_loopback::WebSocketPeer& peer) {
        while (peer.read()) {
        }
        seen.set_value(peer.close_code());
    });
    auto connection = ws::connect(ws::HandshakeRequest(server.url()));
    connection.sender.close();
    EXPECT_EQ(seen.get_future().get(), std::optional<std::uint16_t>(0));  // a close frame without a code
    EXPECT_THROW(connection.sender.send_text("x"), ws::Error);
    auto reply = connection.receiver.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Kind::Close);
    EXPECT_FALSE(connection.receiver.next());
}

TEST(WebSocket, ADroppedConnectionEndsTheReceiver) {
    pv_loopback::WebSocketServer server([](pv_loopback::WebSocketPeer& peer) { peer.drop(); });
    auto connection = ws::connect(ws::HandshakeRequest(server.url()));
    try {
        EXPECT_FALSE(connection.receiver.next());
    } catch (const ws::Error& e) {
        EXPECT_EQ(e.kind(), ws::ErrorKind::Protocol) << e.what();
    }
    EXPECT_FALSE(connection.receiver.next());
}

TEST(WebSocket, ConnectFailuresSayWhy) {
    pv_loopback::WebSocketServer refusing([](pv_loopback::WebSocketPeer&) {}, 403);
    pv_loopback::WebSocketServer plain([](pv_loopback::WebSocketPeer&) {});
    const int closed_port = pv_testing::free_loopback_port();
    struct Case {
        std::string url, message;
    };
    const Case cases[] = {
        {"/relative", "URL error: No host name in the URL"},
        {"http://127.0.0.1/x", "URL error: URL scheme not supported"},
        {"wss://127.0.0.1:" + std::to_string(plain.port()) + "/", "URL error: TLS support not compiled in"},
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "IO error: Connection refused (os error 111)"},
        {refusing.url(), "HTTP error: 403 Forbidden"},
    };
    for (const auto& c : cases) {
        try {
            ws::connect(ws::HandshakeRequest(c.url));
            ADD_FAILURE() << "connected to " << c.url;
        } catch (const ws::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.url;
        }
    }
    EXPECT_THROW(ws::HandshakeRequest(""), http::UriError);
}

}  // namespace
