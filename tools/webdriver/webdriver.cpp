#include "tools/webdriver/webdriver.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace webdriver {

namespace {
using Json = nlohmann::json;
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

struct HttpResponse {
    int status = 0;
    std::string body;
};

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One request on a fresh connection to 127.0.0.1:port; the driver answers
// with Content-Length bodies and closes or keeps the connection, either way
// we read until the body is complete.
HttpResponse http(int port, const std::string& method, const std::string& path, const std::string& body,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw Error("cannot reach WebKitWebDriver");
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end = std::string::npos, length = std::string::npos;
    while (true) {
        if (head_end != std::string::npos && length != std::string::npos && data.size() >= head_end + 4 + length) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, std::size_t(n));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::string head = data.substr(0, head_end);
            for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto cl = head.find("content-length:");
            if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        }
    }
    ::close(fd);
    if (head_end == std::string::npos) throw Error("no answer from WebKitWebDriver to " + method + " " + path);
    HttpResponse r;
    r.status = std::atoi(data.c_str() + data.find(' ') + 1);
    r.body = data.substr(head_end + 4);
    return r;
}

Json command(int port, const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto r = http(port, method, path, method == "GET" ? "" : body.dump());
    Json answer = Json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value")) throw Error("bad WebDriver answer: " + r.body);
    if (r.status != 200) {
        const Json& v = answer["value"];
        throw Error(v.value("error", std::string("error")) + ": " + v.value("message", std::string()));
    }
    return answer["value"];
}

}  // namespace

std::unique_ptr<Driver> Driver::start(Environment env, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<Driver> {
        if (why) *why = reason;
        return nullptr;
    };
    if (!find_program("WebKitWebDriver")) return fail("WebKitWebDriver is not installed");
    std::unique_ptr<Driver> d(new Driver());
    d->port_ = free_port();
    d->log_ = std::filesystem::temp_directory_path() / ("pv-webdriver-" + std::to_string(d->port_) + ".log");
    try {
        d->process_ = std::make_unique<Process>(Process::Options{
            .argv = {"WebKitWebDriver", "--port=" + std::to_string(d->port_)},
            .env = std::move(env),
            .unset_env = {"WAYLAND_DISPLAY"},
            .stdout_file = d->log_,
            .stderr_file = d->log_.string() + ".err",
            .keep_fds = {}});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto status = command(d->port_, "GET", "/status");
            if (status.is_object()) return d;
        } catch (const std::exception&) {
        }
        if (d->process_->wait_for(std::chrono::milliseconds(50))) return fail("WebKitWebDriver ended at start");
    }
    return fail("WebKitWebDriver did not answer");
}

Driver::~Driver() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    std::filesystem::remove(log_.string() + ".err", ec);
}

Session Driver::session(const std::string& binary, const std::vector<std::string>& args) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    Json value = command(port_, "POST", "/session", caps);
    return Session(port_, value.at("sessionId").get<std::string>());
}

Session::Session(int port, std::string id) : port_(port), id_(std::move(id)) {}
Session::Session(Session&& other) noexcept : port_(other.port_), id_(std::move(other.id_)) { other.id_.clear(); }
Session::~Session() {
    try {
        close();
    } catch (const std::exception&) {
    }
}

void Session::close() {
    if (id_.empty()) return;
    std::string id = std::move(id_);
    id_.clear();
    try {
        command(port_, "DELETE", "/session/" + id);
    } catch (const Error&) {
        // The application may end with its window before it answers.
    }
}

std::string Session::url() { return command(port_, "GET", "/session/" + id_ + "/url").get<std::string>(); }
std::string Session::title() { return command(port_, "GET", "/session/" + id_ + "/title").get<std::string>(); }

std::string Session::find(const std::string& css) {
    Json v = command(port_, "POST", "/session/" + id_ + "/element", {{"using", "css selector"}, {"value", css}});
    return v.at(kElementKey).get<std::string>();
}

std::optional<std::string> Session::try_find(const std::string& css) {
    Json v = command(port_, "POST", "/session/" + id_ + "/elements", {{"using", "css selector"}, {"value", css}});
    if (!v.is_array() || v.empty()) return std::nullopt;
    return v[0].at(kElementKey).get<std::string>();
}

void Session::click(const std::string& element) {
    command(port_, "POST", "/session/" + id_ + "/element/" + element + "/click");
}

std::string Session::text(const std::string& element) {
    return command(port_, "GET", "/session/" + id_ + "/element/" + element + "/text").get<std::string>();
}

std::string Session::execute(const std::string& script, const std::string& args_json) {
    return command(port_, "POST", "/session/" + id_ + "/execute/sync",
                   {{"script", script}, {"args", Json::parse(args_json)}})
        .dump();
}

std::string Session::execute_async(const std::string& script, const std::string& args_json) {
    return command(port_, "POST", "/session/" + id_ + "/execute/async",
                   {{"script", script}, {"args", Json::parse(args_json)}})
        .dump();
}

void Session::navigate(const std::string& url) { command(port_, "POST", "/session/" + id_ + "/url", {{"url", url}}); }

bool Session::wait_for_text(const std::string& css, const std::string& expected, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto e = try_find(css); e && text(*e) == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string Session::screenshot() {
    return base64_decode(command(port_, "GET", "/session/" + id_ + "/screenshot").get<std::string>());
}

std::string base64_decode(const std::string& text) {
    gsize len = 0;
    guchar* data = g_base64_decode(text.c_str(), &len);
    std::string out(reinterpret_cast<char*>(data), len);
    g_free(data);
    return out;
}

Picture decode_png(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
        std::string reason = error ? error->message : "not a PNG";
        if (error) g_error_free(error);
        g_object_unref(loader);
        throw std::runtime_error("cannot decode the PNG: " + reason);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
    Picture p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < p.height; ++y) p.rgba.insert(p.rgba.end(), pixels + y * stride, pixels + y * stride + p.width * 4);
    g_object_unref(pixbuf);
    g_object_unref(loader);
    return p;
}

std::uint32_t Picture::pixel(int x, int y) const {
    const std::uint8_t* p = &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::size_t Picture::colour_count() const {
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) colours.insert(pixel(x, y));
    return colours.size();
}

}  // namespace webdriver
