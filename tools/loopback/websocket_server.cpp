#include "tools/loopback/loopback.hpp"

#include "platform/base/error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace pv_loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

class Peer final : public WebSocketPeer {
public:
    explicit Peer(tcp::socket socket) : ws_(std::move(socket)) {
        ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
            if (kind != bws::frame_type::pong) return;
            std::lock_guard lock(mutex_);
            pongs_.emplace_back(payload);
        });
    }

    // Reads the opening handshake; false when it was refused or broke.
    bool accept(std::optional<int> refuse_status) {
        beast::error_code ec;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        beast::http::read(ws_.next_layer(), buffer, request, ec);
        if (ec) return false;
        target_ = std::string(request.target());
        for (const auto& field : request) headers_.append(std::string(field.name_string()), std::string(field.value()));
        if (refuse_status) {
            beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(*refuse_status), 11};
            res.body() = "refused";
            res.prepare_payload();
            beast::http::write(ws_.next_layer(), res, ec);
            return false;
        }
        ws_.accept(request, ec);
        return !ec;
    }

    const std::string& target() const override { return target_; }
    const http::HeaderMap& request_headers() const override { return headers_; }

    std::optional<std::string> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec == bws::error::closed) {
            std::lock_guard lock(mutex_);
            close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
            return std::nullopt;
        }
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

    void send_text(const std::string& text) override { write(text, true); }
    void send_binary(const std::string& bytes) override { write(bytes, false); }

    void send_ping(const std::string& payload) override {
        beast::error_code ec;
        ws_.ping(bws::ping_data(payload.data(), payload.size()), ec);
        if (ec) base::fail("ping failed: {}", ec.message());
    }

    void close(std::uint16_t code, const std::string& reason) override {
        beast::error_code ec;
        bws::close_reason frame(static_cast<bws::close_code>(code));
        frame.reason = reason;
        // Returns once the client's reply has arrived.
        ws_.close(frame, ec);
        if (!ec) {
            std::lock_guard lock(mutex_);
            close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
        }
    }

    void drop() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
    }

    std::vector<std::string> pongs() const override {
        std::lock_guard lock(mutex_);
        return pongs_;
    }
    std::optional<std::uint16_t> close_code() const override {
        std::lock_guard lock(mutex_);
        return close_code_;
    }

    // Wakes a session blocked on the connection (from another thread).
    void shutdown() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    void write(const std::string& data, bool text) {
        beast::error_code ec;
        ws_.text(text);
        ws_.write(net::buffer(data), ec);
        if (ec) base::fail("write failed: {}", ec.message());
    }

    bws::stream<tcp::socket> ws_;
    std::string target_;
    http::HeaderMap headers_;
    mutable std::mutex mutex_;
    std::vector<std::string> pongs_;
    std::optional<std::uint16_t> close_code_;
};

}  // namespace

struct WebSocketServer::Impl {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread accept_thread;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    std::mutex mutex;
    std::list<std::thread> sessions;
    std::list<std::shared_ptr<Peer>> peers;
};

WebSocketServer::WebSocketServer(Session session, std::optional<int> refuse_status) : impl_(std::make_unique<Impl>()) {
    auto& acceptor = impl_->acceptor;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    impl_->port = acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([impl = impl_.get(), session = std::move(session), refuse_status] {
        while (!impl->stopping) {
            beast::error_code ec;
            tcp::socket socket(impl->ioc);
            impl->acceptor.accept(socket, ec);
            if (ec || impl->stopping) break;
            auto peer = std::make_shared<Peer>(std::move(socket));
            std::lock_guard lock(impl->mutex);
            impl->peers.push_back(peer);
            impl->sessions.emplace_back([peer, session, refuse_status] {
                if (!peer->accept(refuse_status)) return;
                try {
                    session(*peer);
                } catch (const std::exception&) {
                    // A failed script ends its connection; the test sees that from the client side.
                }
            });
        }
    });
}

WebSocketServer::~WebSocketServer() {
    impl_->stopping = true;
    beast::error_code ec;
    // Wake the blocked accept() with a connection of our own.
    {
        tcp::socket poke(impl_->ioc);
        poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()), ec);
    }
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    impl_->acceptor.close(ec);
    std::lock_guard lock(impl_->mutex);
    for (auto& peer : impl_->peers) peer->shutdown();
    for (auto& thread : impl_->sessions) thread.join();
}

std::uint16_t WebSocketServer::port() const { return impl_->port; }

std::string WebSocketServer::url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", port(), path); }

}  // namespace pv_loopback
