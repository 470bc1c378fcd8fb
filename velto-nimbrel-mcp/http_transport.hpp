#pragma once
// A server reached over HTTP: one POST per message, the reply a JSON body or
// an event stream read as it arrives until the event that answers the id.
// Redirects are not followed; bodies are capped.

#include "velto-nimbrel-mcp/messages.hpp"
#include "velto-nimbrel-mcp/transport.hpp"

#include "platform/http/client.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_mcp {

class HttpTransport final : public McpTransport {
public:
    static std::shared_ptr<HttpTransport> create(std::string url, std::optional<std::uint64_t> timeout_secs,
                                                 std::optional<std::map<std::string, std::string>> headers);

    json::Value send_request(const std::string& method, json::Value params, Deadline deadline = {}) override;
    void ping() override;
    // Nothing to do: each exchange stands alone.
    void close() override {}
    void send_notification() override;

private:
    HttpTransport(std::string url, std::chrono::seconds timeout, std::map<std::string, std::string> headers);
    http::Response exchange(const json::Value& body, Deadline deadline) const;

    std::string url_;
    std::chrono::seconds timeout_;
    http::Client client_;
    std::map<std::string, std::string> headers_;
    RequestCounter request_counter_ = velto_nimbrel_mcp::request_counter();
};

// Whether the Content-Type value announces an event stream.
bool is_event_stream(std::optional<std::string_view> content_type);

}  // namespace velto_nimbrel_mcp
