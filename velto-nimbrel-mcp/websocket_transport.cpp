#include "velto-nimbrel-mcp/websocket_transport.hpp"

#include "platform/http/uri.hpp"
#include "platform/http/websocket.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <condition_variable>
#include <thread>

namespace velto_nimbrel_mcp {

namespace ws = http::websocket;

struct WebSocketTransport::Shared {
    explicit Shared(ws::Connection c) : sender(std::move(c.sender)), receiver(std::move(c.receiver)) {}
    std::mutex write;
    ws::Sender sender;
    ws::Receiver receiver;
    ReplyRouter router;
    bool closed = false;  // under `write`
};

namespace {

void read_messages(std::shared_ptr<WebSocketTransport::Shared> shared) {
    try {
        for (;;) {
            std::optional<ws::Message> message = shared->receiver.next();
            if (!message) {
                shared->router.end("WebSocket connection closed");
                return;
            }
            if (message->kind == ws::Message::Kind::Close) {
                shared->router.end("WebSocket connection closed by server");
                return;
            }
            if (message->kind != ws::Message::Kind::Text) continue;
            try {
                shared->router.deliver(json::parse(message->data));
            } catch (const base::Error&) {
                // Not JSON: no request can claim it.
            }
        }
    } catch (const std::exception& e) {
        shared->router.end(std::string("WebSocket read error: ") + e.what());
    }
}

// Connects on a thread of its own so that a silent listener cannot hold the
// caller past its deadline; a connection made too late is dropped.
ws::Connection connect_by(const ws::HandshakeRequest& request, Deadline deadline) {
    struct Attempt {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<ws::Connection> connection;
        std::optional<std::string> failure;
        bool abandoned = false;
    };
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, request] {
        std::optional<ws::Connection> connection;
        std::optional<std::string> failure;
        try {
            connection.emplace(ws::connect(request));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::lock_guard lock(attempt->mutex);
        if (attempt->abandoned) return;
        attempt->connection = std::move(connection);
        attempt->failure = std::move(failure);
        attempt->done.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    const auto finished = [&] { return attempt->connection || attempt->failure; };
    if (deadline ? !attempt->done.wait_until(lock, *deadline, finished) : (attempt->done.wait(lock, finished), false)) {
        attempt->abandoned = true;
        throw base::Error("WebSocket connection failed: IO error: connection timed out");
    }
    if (attempt->failure) throw base::Error("WebSocket connection failed: " + *attempt->failure);
    return std::move(*attempt->connection);
}

}  // namespace

std::shared_ptr<WebSocketTransport> WebSocketTransport::create(const std::string& url,
                                                               const std::map<std::string, std::string>& headers,
                                                               Deadline deadline) {
    std::optional<ws::HandshakeRequest> request;
    try {
        request.emplace(url);
    } catch (const http::UriError& e) {
        throw base::Error("Invalid WebSocket URL: " + e.reason());
    }
    for (const auto& [name, value] : headers) {
        try {
            request->set_header(name, value);
        } catch (const base::Error& e) {
            const std::string reason = e.what();
            throw base::Error((reason == "invalid HTTP header name" ? "Invalid header key: " : "Invalid header value: ") + reason);
        }
    }
    auto shared = std::make_shared<Shared>(connect_by(*request, deadline));
    std::thread(read_messages, shared).detach();
    return std::shared_ptr<WebSocketTransport>(new WebSocketTransport(std::move(shared)));
}

WebSocketTransport::~WebSocketTransport() {
    try {
        close();
    } catch (...) {
    }
}

void WebSocketTransport::send_text(const std::string& text) {
    std::lock_guard lock(shared_->write);
    try {
        shared_->sender.send_text(text);
    } catch (const std::exception& e) {
        throw base::Error(std::string("Failed to send WebSocket message: ") + e.what());
    }
}

json::Value WebSocketTransport::send_request(const std::string& method, json::Value params, Deadline deadline) {
    auto [id, request] = build_request(request_counter_, method, std::move(params));
    const std::string text = json::write(request);
    shared_->router.expect(id);
    try {
        send_text(text);
    } catch (...) {
        shared_->router.forget(id);
        throw;
    }
    return check_rpc_response(shared_->router.wait(id, deadline));
}

void WebSocketTransport::send_notification() { send_text(json::write(initialized_notification())); }

void WebSocketTransport::ping() {
    std::lock_guard lock(shared_->write);
    try {
        shared_->sender.ping();
    } catch (const std::exception& e) {
        throw base::Error(std::string("Failed to send ping: ") + e.what());
    }
}

void WebSocketTransport::close() {
    std::lock_guard lock(shared_->write);
    if (shared_->closed) return;
    try {
        shared_->sender.close();
        shared_->closed = true;
    } catch (const std::exception& e) {
        throw base::Error(std::string("Failed to send close message: ") + e.what());
    }
}

}  // namespace velto_nimbrel_mcp
