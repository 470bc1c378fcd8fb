#pragma once
// A WebSocket client (RFC 6455) for "ws" addresses. The connection comes as
// two halves, a sender and a receiver, which may be used from different
// threads at once. The client answers the peer's pings and close messages by
// itself.
//
//     http::websocket::HandshakeRequest request("ws://127.0.0.1:9000/mcp");
//     request.set_header("Authorization", "Bearer " + token);
//     auto [sender, receiver, handshake] = http::websocket::connect(request);
//     sender.send(http::websocket::Message::text(R"({"jsonrpc":"2.0"})"));
//     while (auto message = receiver.next()) { ... }   // nullopt: stream ended
//
// When both halves are dropped the socket is closed without a closing handshake.

#include "platform/base/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/uri.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http::websocket {

struct CloseFrame {
    std::uint16_t code = 1000;
    std::string reason;
};

struct Message {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;                 // the text, the bytes, or the ping/pong payload
    std::optional<CloseFrame> close;  // Close only: the code and reason, when given

    static Message text(std::string text) { return {Kind::Text, std::move(text), std::nullopt}; }
    static Message binary(std::string bytes) { return {Kind::Binary, std::move(bytes), std::nullopt}; }
    static Message ping(std::string payload = {}) { return {Kind::Ping, std::move(payload), std::nullopt}; }
    static Message pong(std::string payload = {}) { return {Kind::Pong, std::move(payload), std::nullopt}; }
    static Message close_message(std::optional<CloseFrame> frame = std::nullopt) {
        return {Kind::Close, {}, std::move(frame)};
    }
};

enum class ErrorKind {
    Url,               // "URL error: ..."
    Io,                // "IO error: ..."
    Http,              // "HTTP error: 404 Not Found": the server refused the upgrade
    Protocol,          // "WebSocket protocol error: ..."
    Capacity,          // "Space limit exceeded: ..."
    AlreadyClosed,     // "Trying to work with closed connection"
    ConnectionClosed,  // "Connection closed normally"
};

class Error : public base::Error {
public:
    Error(ErrorKind kind, std::string detail);
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// The opening handshake: the URI and the headers to send beside the ones the
// handshake itself needs (Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key); a header set here replaces one of those.
class HandshakeRequest {
public:
    // Throws http::UriError.
    explicit HandshakeRequest(std::string_view url) : uri_(Uri::parse(url)) {}

    // Replaces any header of that name (compared without regard to case).
    // Throws base::Error "invalid HTTP header name" or "failed to parse header
    // value" and leaves the request as it was.
    void set_header(std::string_view name, std::string_view value);

    const Uri& uri() const { return uri_; }
    const HeaderMap& headers() const { return headers_; }

private:
    Uri uri_;
    HeaderMap headers_;
};

namespace detail {
struct Core;
}

struct Connection;
Connection connect(const HandshakeRequest& request);

class Sender {
public:
    // Waits until the message is handed to the socket. Close messages start
    // the closing handshake and do not wait for the peer's reply; afterwards
    // every send fails with AlreadyClosed. Throws Error.
    void send(const Message& message);
    void send_text(std::string_view text) { send(Message::text(std::string(text))); }
    void ping(std::string_view payload = {}) { send(Message::ping(std::string(payload))); }
    void close(std::optional<CloseFrame> frame = std::nullopt) { send(Message::close_message(std::move(frame))); }

private:
    friend Connection connect(const HandshakeRequest&);
    explicit Sender(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

class Receiver {
public:
    // The next message of any kind, in the order received (pings and pongs
    // included; a Close is followed by the end). nullopt when the stream has
    // ended. Throws Error when reading failed; the stream has then ended.
    std::optional<Message> next();

private:
    friend Connection connect(const HandshakeRequest&);
    explicit Receiver(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

struct HandshakeResponse {
    int status = 101;
    HeaderMap headers;
};

struct Connection {
    Sender sender;
    Receiver receiver;
    HandshakeResponse handshake;
};

// Connects and runs the opening handshake. Throws Error: Url for a URI
// without a host, a scheme other than "ws" ("wss" included: no TLS here),
// Io for name resolution and TCP failures, Http when the server answers
// something other than 101, Protocol for a bad handshake answer.
Connection connect(const HandshakeRequest& request);

}  // namespace http::websocket
