#include "platform/http/websocket.hpp"

#include "platform/base/strings.hpp"
#include "platform/http/status.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netdb.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace http::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string_view prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Url: return "URL error: ";
        case ErrorKind::Io: return "IO error: ";
        case ErrorKind::Http: return "HTTP error: ";
        case ErrorKind::Protocol: return "WebSocket protocol error: ";
        case ErrorKind::Capacity: return "Space limit exceeded: ";
        case ErrorKind::AlreadyClosed: return "";
        case ErrorKind::ConnectionClosed: return "";
    }
    return "";
}

constexpr std::size_t kInboxLimit = 256;
constexpr std::size_t kMaxMessage = 64u << 20;

Error io_error(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == net::error::get_system_category())
        return Error(ErrorKind::Io, fmt::format("{} (os error {})", ec.message(), ec.value()));
    return Error(ErrorKind::Io, ec.message());
}

// What a failed read or write means to the caller.
Error stream_error(const beast::error_code& ec) {
    if (ec == bws::error::closed) return Error(ErrorKind::AlreadyClosed, "");
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == net::error::connection_reset)
        return Error(ErrorKind::Protocol, "Connection reset without closing handshake");
    if (ec == bws::error::buffer_overflow || ec == bws::error::message_too_big)
        return Error(ErrorKind::Capacity, ec.message());
    if (ec.category() == beast::error_code(bws::error::closed).category()) return Error(ErrorKind::Protocol, ec.message());
    return io_error(ec);
}

}  // namespace

Error::Error(ErrorKind kind, std::string detail)
    : base::Error([&] {
          if (kind == ErrorKind::AlreadyClosed) return std::string("Trying to work with closed connection");
          if (kind == ErrorKind::ConnectionClosed) return std::string("Connection closed normally");
          return std::string(prefix(kind)) + detail;
      }()),
      kind_(kind) {}

void HandshakeRequest::set_header(std::string_view name, std::string_view value) {
    if (!is_valid_header_name(name)) throw base::Error("invalid HTTP header name");
    if (!is_valid_header_value(value)) throw base::Error("failed to parse header value");
    headers_.set(std::string(name), std::string(value));
}

namespace detail {

struct Core {
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    bws::stream<beast::tcp_stream> ws{ioc};
    std::thread thread;
    beast::flat_buffer buffer;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Message> inbox;
    bool ended = false;        // no more messages will come
    bool read_paused = false;  // the inbox was full
    bool closing = false;      // a close was sent or received: no more data may go out
    bool close_sent = false;   // we started the closing handshake
    std::optional<Error> read_error;

    std::mutex send_mutex;  // one outgoing operation at a time

    Core() {
        thread = std::thread([this] { ioc.run(); });
    }
    ~Core() {
        work.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void push(Message message) {
        {
            std::lock_guard lock(mutex);
            inbox.push_back(std::move(message));
        }
        cv.notify_all();
    }

    void finish(std::optional<Error> error) {
        {
            std::lock_guard lock(mutex);
            ended = true;
            closing = true;
            if (error && !read_error) read_error = std::move(error);
        }
        cv.notify_all();
    }

    // On the io thread.
    void start_read() {
        {
            std::lock_guard lock(mutex);
            if (ended || close_sent) return;
            if (inbox.size() >= kInboxLimit) {
                read_paused = true;
                return;
            }
        }
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec); });
    }

    bool has_ended() {
        std::lock_guard lock(mutex);
        return ended;
    }

    // The peer's close message, once the closing handshake is over.
    void deliver_close() {
        if (has_ended()) return;
        const auto& reason = ws.reason();
        std::optional<CloseFrame> frame;
        if (reason.code != bws::close_code::none)
            frame = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
        push(Message::close_message(std::move(frame)));
        finish(std::nullopt);
    }

    void on_read(beast::error_code ec) {
        if (ec == bws::error::closed) {
            deliver_close();
            return;
        }
        if (ec == net::error::operation_aborted) {
            bool ours;
            {
                std::lock_guard lock(mutex);
                ours = close_sent;
            }
            // A close we started ends the read; its own completion delivers the peer's reply.
            if (!ours) finish(std::nullopt);
            return;
        }
        if (ec) {
            finish(stream_error(ec));
            return;
        }
        Message message;
        message.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
        message.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        push(std::move(message));
        start_read();
    }

    // Runs `op` on the io thread and waits for the error it reports.
    template <typename Op>
    beast::error_code run(Op op) {
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto result = done->get_future();
        net::post(ioc, [op = std::move(op), done]() mutable { op([done](beast::error_code ec) { done->set_value(ec); }); });
        return result.get();
    }
};

}  // namespace detail

void Sender::send(const Message& message) {
    auto& core = *core_;
    std::lock_guard send_lock(core.send_mutex);
    {
        std::lock_guard lock(core.mutex);
        if (core.closing) throw Error(ErrorKind::AlreadyClosed, "");
    }
    if ((message.kind == Message::Kind::Ping || message.kind == Message::Kind::Pong) && message.data.size() > 125)
        throw Error(ErrorKind::Capacity, "control frame payload longer than 125 bytes");

    if (message.kind == Message::Kind::Close) {
        bws::close_reason reason;
        if (message.close) {
            reason.code = message.close->code;
            reason.reason = message.close->reason.substr(0, 123);
        }
        {
            std::lock_guard lock(core.mutex);
            core.closing = true;
            core.close_sent = true;
        }
        // The closing handshake finishes on the io thread; the peer's answer is
        // not awaited here.
        net::post(core.ioc, [&core, reason] {
            core.ws.async_close(reason, [&core](beast::error_code ec) {
                if (!ec || ec == bws::error::closed)
                    core.deliver_close();
                else
                    core.finish(stream_error(ec));
            });
        });
        return;
    }

    const auto ec = core.run([&core, &message](auto done) {
        switch (message.kind) {
            case Message::Kind::Text:
            case Message::Kind::Binary:
                core.ws.text(message.kind == Message::Kind::Text);
                core.ws.async_write(net::buffer(message.data), [done](beast::error_code e, std::size_t) { done(e); });
                break;
            case Message::Kind::Ping:
                core.ws.async_ping(bws::ping_data(message.data.data(), message.data.size()), done);
                break;
            case Message::Kind::Pong:
                core.ws.async_pong(bws::ping_data(message.data.data(), message.data.size()), done);
                break;
            case Message::Kind::Close:
                break;
        }
    });
    if (ec) throw stream_error(ec);
}

std::optional<Message> Receiver::next() {
    auto& core = *core_;
    std::unique_lock lock(core.mutex);
    core.cv.wait(lock, [&] { return !core.inbox.empty() || core.ended; });
    if (!core.inbox.empty()) {
        Message message = std::move(core.inbox.front());
        core.inbox.pop_front();
        if (core.read_paused && core.inbox.size() < kInboxLimit / 2) {
            core.read_paused = false;
            net::post(core.ioc, [&core] { core.start_read(); });
        }
        return message;
    }
    if (core.read_error) {
        Error error = std::move(*core.read_error);
        core.read_error.reset();
        throw error;
    }
    return std::nullopt;
}

Connection connect(const HandshakeRequest& request) {
    const Uri& uri = request.uri();
    if (uri.host().empty()) throw Error(ErrorKind::Url, "No host name in the URL");
    const std::string scheme = base::to_lower_ascii(uri.scheme());
    std::uint16_t port = 0;
    if (uri.port())
        port = *uri.port();
    else if (scheme == "ws")
        port = 80;
    else if (scheme == "wss")
        port = 443;
    else
        throw Error(ErrorKind::Url, "URL scheme not supported");

    // Name resolution through the system's resolver, for its own messages.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(uri.host().c_str(), service.c_str(), &hints, &found); rc != 0)
        throw Error(ErrorKind::Io, std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* a = found; a; a = a->ai_next) {
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) throw Error(ErrorKind::Io, "could not resolve to any address");

    auto core = std::make_shared<detail::Core>();
    beast::error_code ec = core->run([&](auto done) {
        beast::get_lowest_layer(core->ws).async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) throw io_error(ec);
    if (scheme != "ws") {
        core->run([&](auto done) {
            beast::error_code ignored;
            beast::get_lowest_layer(core->ws).socket().close(ignored);
            done({});
        });
        throw Error(ErrorKind::Url, scheme == "wss" ? "TLS support not compiled in" : "URL scheme not supported");
    }

    bws::response_type response;
    const auto host_override = request.headers().get("Host");
    const std::string host = host_override ? std::string(*host_override) : uri.host_header();
    ec = core->run([&](auto done) {
        auto& ws = core->ws;
        ws.set_option(bws::stream_base::timeout::suggested(beast::role_type::client));
        ws.read_message_max(kMaxMessage);
        ws.auto_fragment(false);
        ws.set_option(bws::stream_base::decorator([headers = request.headers()](bws::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws.control_callback([c = core.get()](bws::frame_type kind, beast::string_view payload) {
            if (kind == bws::frame_type::ping) c->push(Message::ping(std::string(payload)));
            if (kind == bws::frame_type::pong) c->push(Message::pong(std::string(payload)));
        });
        ws.async_handshake(response, host, uri.target(), done);
    });
    if (ec) {
        if (ec == bws::error::upgrade_declined || (response.result_int() != 0 && response.result_int() != 101))
            throw Error(ErrorKind::Http, status_text(static_cast<int>(response.result_int())));
        if (ec.category() == beast::error_code(bws::error::closed).category() ||
            ec.category() == beast::error_code(beast::http::error::end_of_stream).category())
            throw Error(ErrorKind::Protocol, ec.message());
        throw stream_error(ec);
    }

    HandshakeResponse handshake;
    handshake.status = static_cast<int>(response.result_int());
    for (const auto& field : response) handshake.headers.append(std::string(field.name_string()), std::string(field.value()));
    net::post(core->ioc, [c = core.get()] { c->start_read(); });
    return Connection{Sender(core), Receiver(core), std::move(handshake)};
}

}  // namespace http::websocket
