#include "velto-nimbrel-mcp/http_transport.hpp"

#include "platform/http/error.hpp"
#include "platform/http/sse.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace velto_nimbrel_mcp {
namespace {

http::ClientOptions client_options(std::chrono::seconds timeout) {
    http::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    options.default_headers = http::HeaderMap();
    options.follow_redirects = false;
    options.max_body_bytes = kMaxMessageBytes;
    return options;
}

}  // namespace

bool is_event_stream(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (const char c : *content_type) {
        const auto b = static_cast<unsigned char>(c);
        if (b != 9 && (b < 32 || b > 126)) return false;
    }
    return content_type->find("text/event-stream") != std::string_view::npos;
}

HttpTransport::HttpTransport(std::string url, std::chrono::seconds timeout, std::map<std::string, std::string> headers)
    : url_(std::move(url)), timeout_(timeout), client_(client_options(timeout)), headers_(std::move(headers)) {}

std::shared_ptr<HttpTransport> HttpTransport::create(std::string url, std::optional<std::uint64_t> timeout_secs,
                                                     std::optional<std::map<std::string, std::string>> headers) {
    const auto timeout = std::chrono::seconds(timeout_secs.value_or(30));
    return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(url), timeout, headers.value_or(std::map<std::string, std::string>{})));
}

http::Response HttpTransport::exchange(const json::Value& body, Deadline deadline) const {
    auto request = client_.post(url_);
    request.json(json::write(body));
    request.header("Accept", "application/json, text/event-stream");
    for (const auto& [name, value] : headers_) request.header(name, value);
    if (deadline) {
        // The exchange gets only the time that the caller has left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) throw DeadlinePassed();
        if (left < timeout_) request.timeout(left);
    }
    return request.send();
}

json::Value HttpTransport::send_request(const std::string& method, json::Value params, Deadline deadline) {
    auto [id, request] = build_request(request_counter_, method, std::move(params));
    http::Response response = exchange(request, deadline);
    if (!is_event_stream(response.header("content-type"))) {
        const std::string text = response.text();
        json::Value reply;
        try {
            reply = json::parse(text);
        } catch (const base::Error& e) {
            throw http::Error(http::ErrorKind::Decode, e.what());
        }
        return check_rpc_response(std::move(reply));
    }
    http::sse::Parser parser;
    bool ended = false;
    while (!ended) {
        std::optional<std::string> chunk = response.read_chunk();
        // The stream's end also ends an event that lacks its blank line.
        std::vector<http::sse::Event> events = parser.feed(chunk ? std::string_view(*chunk) : std::string_view("\n\n"));
        ended = !chunk;
        for (http::sse::Event& event : events) {
            json::Value message;
            try {
                message = json::parse(event.data);
            } catch (const base::Error&) {
                continue;
            }
            if (replies_to(message, id)) return check_rpc_response(std::move(message));
        }
    }
    throw base::Error("No valid JSON data found in SSE response");
}

void HttpTransport::ping() { send_request("ping", json::Value()); }

void HttpTransport::send_notification() { exchange(initialized_notification(), std::nullopt); }

}  // namespace velto_nimbrel_mcp
