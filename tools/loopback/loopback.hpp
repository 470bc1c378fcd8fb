#pragma once
// Loopback servers for tests: throw-away TLS certificates for http::Server,
// and a scripted WebSocket server.
//
//     pv_testing::TempDir dir;
//     auto cert = pv_loopback::make_test_certificate(dir.path());
//     http::Server server(pv_loopback::tls_server_options(cert));   // https on 127.0.0.1
//     http::ClientOptions options;
//     options.ca_file = cert.certificate;                            // trust it in the test only

#include "platform/http/headers.hpp"
#include "platform/http/server.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pv_loopback {

// A self-signed certificate for "localhost" and 127.0.0.1, valid for a day,
// with its private key, as PEM files. The certificate is also the CA file
// that a client trusts to reach a server using it.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

TestCertificate make_test_certificate(const std::filesystem::path& dir);

http::ServerOptions tls_server_options(const TestCertificate& certificate);

// One accepted WebSocket connection, seen from the server's side. Its calls
// block; they throw base::Error when the connection fails.
class WebSocketPeer {
public:
    virtual ~WebSocketPeer() = default;
    // The request target and headers of the client's opening handshake.
    virtual const std::string& target() const = 0;
    virtual const http::HeaderMap& request_headers() const = 0;

    // The next text or binary message; nullopt once the client closed the
    // connection (see close_code()) or it broke.
    virtual std::optional<std::string> read() = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void send_binary(const std::string& bytes) = 0;
    virtual void send_ping(const std::string& payload) = 0;
    // Runs the closing handshake: sends a close frame and waits for the reply.
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    // Drops the TCP connection without a closing handshake.
    virtual void drop() = 0;

    // Pong payloads received so far (during read() or close()).
    virtual std::vector<std::string> pongs() const = 0;
    // The code of the client's close frame, once one arrived (0: without a code).
    virtual std::optional<std::uint16_t> close_code() const = 0;
};

class WebSocketServer {
public:
    using Session = std::function<void(WebSocketPeer&)>;
    // Accepts connections on 127.0.0.1 and runs `session` for each on a thread
    // of its own. With `refuse_status` set, every upgrade is refused with it.
    explicit WebSocketServer(Session session, std::optional<int> refuse_status = std::nullopt);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    std::uint16_t port() const;
    std::string url(const std::string& path = "/") const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pv_loopback
