#pragma once
// A small HTTP server for local listeners (the sign-in redirect listener) and
// for test servers, plain or with TLS.
//
//     http::Server server;                          // 127.0.0.1
//     server.route("GET", "/hello", [](const http::ServerRequest& req, http::ServerResponse& res) {
//         res.set_body("hi", "text/plain");
//     });
//     const auto port = server.bind(0);             // any free port
//     server.start();                               // serves on a thread of its own
//     ... server.url("/hello") ...
//     server.stop();                                // also done by the destructor
//
// Handlers run on the server's worker threads, several at once. A Range
// header reaches the handler like any other; answering it is up to the handler.

#include "platform/http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ServerRequest {
    std::string method;
    std::string path;     // decoded, without the query
    std::string target;   // as it stood on the request line, query included
    std::string query;    // the raw query, without "?"
    HeaderMap headers;
    std::string body;
    std::string remote_address;
    int remote_port = 0;
    // The sub-matches of the route's pattern (index 0: the whole path).
    std::vector<std::string> matches;

    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// Writes a streamed body; write() is false once the peer is gone or the
// server stops.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual bool write(std::string_view data) = 0;
    // Waits for `delay`, or less when the server stops; false when it stopped.
    virtual bool pause(std::chrono::milliseconds delay) = 0;
};

// Streams the whole body and returns true; returning false (or writing less
// than a promised length) drops the connection in the middle of the answer.
using BodyStreamer = std::function<bool(BodyWriter&)>;

struct ServerResponse {
    int status = 200;
    HeaderMap headers;
    std::string body;
    std::string content_type = "text/plain";
    // When set, the body is streamed instead: with `stream_length` it is sent
    // with that Content-Length, without it in chunks.
    BodyStreamer stream;
    std::optional<std::size_t> stream_length;

    void set_body(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_stream(std::string type, BodyStreamer streamer, std::optional<std::size_t> length = std::nullopt) {
        content_type = std::move(type);
        stream = std::move(streamer);
        stream_length = length;
    }
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    // PEM files; when both are set the server speaks TLS only.
    std::optional<std::filesystem::path> tls_certificate;
    std::optional<std::filesystem::path> tls_private_key;
    std::chrono::seconds keep_alive_timeout{2};
    std::chrono::seconds read_timeout{5};
};

class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // `pattern` is a regular expression that must match the whole path; `method`
    // is "GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS" or "*" for all of
    // them. GET routes also answer HEAD. Routes are tried in the order added.
    void route(std::string_view method, std::string pattern, Handler handler);

    // Binds the listening socket; port 0 picks a free one. Throws base::Error
    // with the system's reason when the port cannot be bound. Returns the port.
    std::uint16_t bind(std::uint16_t port = 0);
    // Binds the first of `ports` that can be bound; when none can, throws the
    // reason for the last one.
    std::uint16_t bind_first_free(std::span<const std::uint16_t> ports);

    // Serves on a thread of its own until stop().
    void start();
    // Stops accepting, waits for the handlers and the serving thread to end.
    // Safe to call from a handler (the wait is then skipped).
    void stop();
    bool running() const;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" + path ("https://" with TLS).
    std::string url(std::string_view path = "") const;
    bool is_tls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
