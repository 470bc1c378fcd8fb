#include "platform/shell/oauth.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace shell::oauth {

namespace {
constexpr std::string_view kLogTarget = "shell::oauth";
constexpr std::string_view kRedirectPath = "/__shell_oauth_redirect";
constexpr std::size_t kMaxRequest = 64 * 1024;

std::mutex g_mutex;
std::map<int, int> g_cancel_pipes;  // port → write end

std::string errno_text() { return std::strerror(errno); }

struct Request {
    std::string method;
    std::string target;
    std::optional<std::string> origin;
    std::string body;
};

// The value of header `name` (lower case) in a head whose names are lower
// case; the value keeps its case from `original`.
std::optional<std::string> header(const std::string& lower_head, const std::string& original, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ":";
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = original.find_first_not_of(" \t", at + key.size());
    const auto end = original.find("\r\n", at + key.size());
    if (begin == std::string::npos || (end != std::string::npos && begin >= end)) return std::string();
    std::string value = original.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
}

// Reads one request within a few seconds; false on a malformed or slow one.
bool read_request(int fd, Request& out) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t content_length = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, std::size_t(n));
        if (data.size() > kMaxRequest) return false;
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string original = data.substr(0, head_end);
                std::string head = original;
                for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                auto cl = head.find("\r\ncontent-length:");
                if (cl != std::string::npos) content_length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
                if (content_length > kMaxRequest) return false;
                out.origin = header(head, original, "origin");
            }
        }
    }
    auto line_end = data.find("\r\n");
    std::string line = data.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.body = data.substr(head_end + 4, content_length);
    return true;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(std::size_t(n));
    }
}

void respond(int fd, int status, std::string_view type, std::string_view body) {
    send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\n\r\n",
                             status, status == 200 ? "OK" : status == 403 ? "Forbidden" : "Bad Request", type,
                             body.size()));
    send_all(fd, body);
}

std::string with_script(std::string page) {
    std::string script = fmt::format(
        "<script>fetch(\"{}\",{{method:\"POST\",headers:{{\"Content-Type\":\"text/plain\"}},"
        "body:window.location.href}}).catch(function(){{}});</script>",
        kRedirectPath);
    auto body_end = page.rfind("</body>");
    if (body_end == std::string::npos) return page + script;
    page.insert(body_end, script);
    return page;
}

void listen_loop(int sock, int cancel_fd, int port, Options options, UrlCallback on_url) {
    const std::string page = with_script(options.response_html);
    // The origins of the page this listener serves; a hand-over from any
    // other page (a forged sign-in) or from none is refused.
    const std::string own_origins[] = {fmt::format("http://127.0.0.1:{}", port),
                                       fmt::format("http://localhost:{}", port)};
    auto from_own_page = [&](const Request& req) {
        for (const std::string& origin : own_origins)
            if (req.origin == origin && req.body.starts_with(origin + "/")) return true;
        return false;
    };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
    std::optional<std::string> url;
    while (!url) {
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                PV_DEBUG("OAuth listener on port {} closed after waiting {} ms", port, options.timeout->count());
                break;
            }
            wait_ms = int(left.count());
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP))) break;
        if (r == 0) continue;
        int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            PV_ERROR("Error reading incoming connection: {}", errno_text());
            continue;
        }
        Request req;
        if (read_request(conn, req)) {
            if (req.method == "POST" && req.target == kRedirectPath) {
                // Only the page this listener served reports its address.
                if (!from_own_page(req)) {
                    PV_DEBUG("OAuth listener on port {} refused a hand-over from {}", port,
                             req.origin ? *req.origin : std::string("no origin"));
                    respond(conn, 403, "text/plain", "not a redirect to this listener");
                } else {
                    respond(conn, 200, "text/plain", "ok");
                    url = req.body;
                }
            } else {
                respond(conn, 200, "text/html", page);
            }
        }
        ::close(conn);
    }
    {
        std::lock_guard lock(g_mutex);
        auto it = g_cancel_pipes.find(port);
        if (it != g_cancel_pipes.end()) {
            ::close(it->second);
            g_cancel_pipes.erase(it);
        }
    }
    ::close(cancel_fd);
    ::close(sock);
    if (url && on_url) on_url(std::move(*url));
}

}  // namespace

int serve(int sock, Options options, UrlCallback on_url) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string reason = errno_text();
        ::close(sock);
        throw base::Error(reason);
    }
    int port = ntohs(addr.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::string reason = errno_text();
        ::close(sock);
        throw base::Error(reason);
    }
    {
        std::lock_guard lock(g_mutex);
        g_cancel_pipes[port] = pipe_fds[1];
    }
    std::thread(listen_loop, sock, pipe_fds[0], port, std::move(options), std::move(on_url)).detach();
    return port;
}

int start(const std::vector<int>& ports, Options options, UrlCallback on_url) {
    std::vector<int> tries = ports.empty() ? std::vector<int>{0} : ports;
    std::string reason = "no port to try";
    for (int port : tries) {
        int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) base::fail("{}", errno_text());
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(sock, 16) == 0)
            return serve(sock, std::move(options), std::move(on_url));
        reason = errno_text();
        ::close(sock);
    }
    throw base::Error(reason);
}

bool cancel(int port) {
    std::lock_guard lock(g_mutex);
    auto it = g_cancel_pipes.find(port);
    if (it == g_cancel_pipes.end()) return false;
    ::close(it->second);
    g_cancel_pipes.erase(it);
    return true;
}

}  // namespace shell::oauth
