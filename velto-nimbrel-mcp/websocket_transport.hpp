#pragma once
// A server reached over WebSocket: one text message per message. A reader
// thread hands each reply to the request waiting under its id.

#include "velto-nimbrel-mcp/messages.hpp"
#include "velto-nimbrel-mcp/transport.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto_nimbrel_mcp {

class WebSocketTransport final : public McpTransport {
public:
    // Opens the connection; the opening handshake must finish by `deadline`.
    // Throws base::Error with the messages "Invalid WebSocket URL: ",
    // "Invalid header key: ", "Invalid header value: " or
    // "WebSocket connection failed: " and the cause.
    static std::shared_ptr<WebSocketTransport> create(const std::string& url,
                                                      const std::map<std::string, std::string>& headers,
                                                      Deadline deadline);
    // Sends a close message when the connection is still up.
    ~WebSocketTransport() override;

    json::Value send_request(const std::string& method, json::Value params, Deadline deadline = {}) override;
    void ping() override;
    void close() override;
    void send_notification() override;

    struct Shared;

private:
    explicit WebSocketTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void send_text(const std::string& text);

    std::shared_ptr<Shared> shared_;
    RequestCounter request_counter_ = velto_nimbrel_mcp::request_counter();
};

}  // namespace velto_nimbrel_mcp
