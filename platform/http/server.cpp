#include "platform/http/server.hpp"

#include "platform/base/error.hpp"

#include <httplib.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

namespace http {
namespace {

thread_local bool t_in_handler = false;

// Writing to a socket whose peer has gone must fail, not end the process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The system's reason why `host`:`port` cannot be bound right now.
std::string bind_failure_reason(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) return ::gai_strerror(rc);
    std::string reason = "Address not available";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
            reason = std::strerror(errno);
        } else {
            reason = "Address already in use";  // free again by now; it was taken a moment ago
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return reason;
}

struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
};

}  // namespace

struct Server::Impl {
    ServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::vector<Route> routes;
    std::mutex routes_mutex;
    std::thread thread;
    std::atomic<int> port{0};
    std::atomic<bool> bound{false};
    std::atomic<bool> listen_done{false};
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    class Writer final : public BodyWriter {
    public:
        Writer(Impl& impl, httplib::DataSink& sink) : impl_(impl), sink_(sink) {}
        bool write(std::string_view data) override {
            if (impl_.is_stopping() || !sink_.is_writable()) return false;
            if (!sink_.write(data.data(), data.size())) return false;
            written += data.size();
            return true;
        }
        bool pause(std::chrono::milliseconds delay) override {
            std::unique_lock lock(impl_.stop_mutex);
            return !impl_.stop_cv.wait_for(lock, delay, [&] { return impl_.stopping; });
        }
        std::size_t written = 0;

    private:
        Impl& impl_;
        httplib::DataSink& sink_;
    };

    bool is_stopping() {
        std::lock_guard lock(stop_mutex);
        return stopping;
    }

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        t_in_handler = true;
        // Range requests are the handlers' business: the library would
        // otherwise cut their answers a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        ServerRequest request;
        request.method = req.method;
        request.path = req.path;
        request.target = req.target;
        if (const auto q = req.target.find('?'); q != std::string::npos) request.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) request.headers.append(name, value);
        request.body = req.body;
        request.remote_address = req.remote_addr;
        request.remote_port = req.remote_port;

        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        Handler handler;
        {
            std::lock_guard lock(routes_mutex);
            for (const auto& route : routes) {
                if (route.method != "*" && route.method != method) continue;
                std::smatch match;
                if (!std::regex_match(request.path, match, route.pattern)) continue;
                for (const auto& m : match) request.matches.push_back(m.str());
                handler = route.handler;
                break;
            }
        }
        ServerResponse response;
        if (!handler) {
            response.status = 404;
            response.set_body("Not Found", "text/plain");
        } else {
            handler(request, response);
        }
        write_response(std::move(response), res);
        t_in_handler = false;
    }

    void write_response(ServerResponse response, httplib::Response& res) {
        res.status = response.status;
        for (const auto& [name, value] : response.headers) res.set_header(name, value);
        if (!response.stream) {
            res.set_content(response.body, response.content_type);
            return;
        }
        auto streamer = std::make_shared<BodyStreamer>(std::move(response.stream));
        auto ran = std::make_shared<bool>(false);
        if (response.stream_length) {
            const std::size_t length = *response.stream_length;
            res.set_content_provider(length, response.content_type,
                                     [this, streamer, ran, length](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         if (*ran) return false;
                                         *ran = true;
                                         Writer writer(*this, sink);
                                         const bool ok = (*streamer)(writer);
                                         return ok && writer.written >= length;
                                     });
        } else {
            res.set_chunked_content_provider(response.content_type,
                                             [this, streamer, ran](std::size_t, httplib::DataSink& sink) {
                                                 if (*ran) return false;
                                                 *ran = true;
                                                 Writer writer(*this, sink);
                                                 if (!(*streamer)(writer)) return false;
                                                 sink.done();
                                                 return true;
                                             });
        }
    }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    auto& o = impl_->options;
    if (o.tls_certificate && o.tls_private_key) {
        auto tls = std::make_unique<httplib::SSLServer>(o.tls_certificate->c_str(), o.tls_private_key->c_str());
        if (!tls->is_valid())
            base::fail("cannot load the TLS certificate {} or key {}", o.tls_certificate->string(),
                       o.tls_private_key->string());
        impl_->server = std::move(tls);
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto& s = *impl_->server;
    s.set_keep_alive_timeout(o.keep_alive_timeout.count());
    s.set_read_timeout(o.read_timeout.count());
    s.set_tcp_nodelay(true);
    // Address reuse only: SO_REUSEPORT would let a second listener share the port.
    s.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        res.status = 500;
        std::string message = "handler failed";
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        res.set_content(message, "text/plain");
        t_in_handler = false;
    });
    auto dispatch = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    s.Get(".*", dispatch);
    s.Post(".*", dispatch);
    s.Put(".*", dispatch);
    s.Delete(".*", dispatch);
    s.Patch(".*", dispatch);
    s.Options(".*", dispatch);
}

Server::~Server() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::route(std::string_view method, std::string pattern, Handler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    impl_->routes.push_back(Route{std::string(method), std::regex(pattern), std::move(handler)});
}

std::uint16_t Server::bind(std::uint16_t port) {
    if (impl_->bound) base::panic("Server::bind called twice");
    auto& s = *impl_->server;
    int bound_port = -1;
    if (port == 0) {
        bound_port = s.bind_to_any_port(impl_->options.host);
    } else if (s.bind_to_port(impl_->options.host, port)) {
        bound_port = port;
    }
    if (bound_port <= 0) throw base::Error(bind_failure_reason(impl_->options.host, port));
    impl_->port = bound_port;
    impl_->bound = true;
    return static_cast<std::uint16_t>(bound_port);
}

std::uint16_t Server::bind_first_free(std::span<const std::uint16_t> ports) {
    std::string last = "no port to bind";
    for (const std::uint16_t port : ports) {
        try {
            return bind(port);
        } catch (const base::Error& e) {
            last = e.what();
        }
    }
    throw base::Error(last);
}

void Server::start() {
    if (!impl_->bound) bind(0);
    if (impl_->thread.joinable()) base::panic("Server::start called twice");
    ignore_sigpipe();
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->server->listen_after_bind();
        impl->listen_done = true;
    });
    // Wait until the accept loop runs so that a stop() right away is not lost.
    while (!impl_->server->is_running() && !impl_->listen_done && !impl_->is_stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    if (!t_in_handler && impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
        impl_->thread.join();
}

bool Server::running() const { return impl_->server->is_running(); }

std::uint16_t Server::port() const { return static_cast<std::uint16_t>(impl_->port.load()); }

bool Server::is_tls() const { return impl_->options.tls_certificate && impl_->options.tls_private_key; }

std::string Server::url(std::string_view path) const {
    const std::string& host = impl_->options.host;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}{}", is_tls() ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", port(), path);
}

}  // namespace http
