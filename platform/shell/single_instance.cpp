// One running instance per user: the first launch listens on a Unix socket
// in the user's runtime folder; a later launch hands its arguments over and
// exits.

#include "platform/base/files.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/detail/core.hpp"
#include "platform/shell/detail/store_plugin.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace shell::detail {

namespace {
constexpr std::string_view kLogTarget = "shell::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string errno_text() { return std::strerror(errno); }

bool make_address(const fs::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(std::size_t(n));
    }
}

// Reads until the peer stops writing, within `timeout_ms`.
std::string read_all(int fd, int timeout_ms) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (data.size() < kMaxMessage) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, std::size_t(n));
        if (data.back() == '\n') break;
    }
    return data;
}

class SingleInstancePlugin final : public PluginImpl {
public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback)
        : PluginImpl("single-instance"), callback_(std::move(callback)) {}

    ~SingleInstancePlugin() override { stop(); }

    void initialize(AppCore& app) override {
        socket_path_ = single_instance_socket(app.context().identifier);
        base::create_directories(socket_path_.parent_path(), base::kPrivateDirMode);
        struct stat st {};
        if (::lstat(socket_path_.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 0077) != 0)
            base::fail("{} is not a private folder of this user", socket_path_.parent_path().string());
        // The lock orders two launches that start at the same moment.
        const std::string lock_path = socket_path_.string() + ".lock";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) base::fail("cannot open {}: {}", lock_path, errno_text());
        ::flock(lock, LOCK_EX);
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        if (forward_to_running_instance(socket_path_, app.options().args, cwd)) {
            ::close(lock);
            PV_DEBUG("another instance runs; handed over the arguments");
            std::fflush(stdout);
            std::fflush(stderr);
            logging::flush();
            ::_exit(0);
        }
        try {
            listen_on_socket(app);
        } catch (...) {
            ::close(lock);
            throw;
        }
        ::close(lock);
    }

    void shutdown(AppCore&) override { stop(); }

private:
    void listen_on_socket(AppCore& app) {
        sockaddr_un addr;
        if (!make_address(socket_path_, addr)) base::fail("socket path {} is too long", socket_path_.string());
        ::unlink(socket_path_.c_str());  // a stale socket of an instance that ended
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) base::fail("cannot create the single-instance socket: {}", errno_text());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            std::string reason = errno_text();
            ::close(fd);
            base::fail("cannot listen on {}: {}", socket_path_.string(), reason);
        }
        ::chmod(socket_path_.c_str(), 0600);
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            ::close(fd);
            base::fail("cannot create a pipe: {}", errno_text());
        }
        listen_fd_ = fd;
        wake_fd_ = pipe_fds[1];
        std::weak_ptr<AppCore> weak = app.shared_from_this();
        thread_ = std::thread([this, weak, wake = pipe_fds[0]] {
            serve(weak, wake);
            ::close(wake);
        });
    }

    void serve(const std::weak_ptr<AppCore>& weak, int wake) {
        const uid_t me = ::getuid();
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[1].revents) return;
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // Only launches of the same user may hand over arguments.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
                PV_WARN("refused a single-instance message from another user");
                ::close(conn);
                continue;
            }
            std::string text = read_all(conn, 5000);
            Json message = Json::parse(text, nullptr, false);
            std::vector<std::string> args;
            std::string cwd;
            bool ok = message.is_object() && message.contains("args") && message["args"].is_array();
            if (ok) {
                for (auto& a : message["args"])
                    if (a.is_string()) args.push_back(a.get<std::string>());
                if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
            }
            send_all(conn, ok ? "ok\n" : "error\n");
            ::close(conn);
            if (!ok) continue;
            auto core = weak.lock();
            if (!core || !callback_) continue;
            core->run_on_main([core, cb = callback_, args = std::move(args), cwd = std::move(cwd)]() mutable {
                AppHandle app = core->handle();
                cb(app, std::move(args), std::move(cwd));
            });
        }
    }

    void stop() {
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            ::unlink(socket_path_.c_str());
        }
    }

    SecondInstanceCallback callback_;
    fs::path socket_path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace

fs::path single_instance_socket(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / (identifier + ".single-instance.sock");
    // Without a runtime folder: a private folder of the user's own under /tmp.
    return fs::temp_directory_path() / (identifier + "-" + std::to_string(::getuid())) / "single-instance.sock";
}

bool forward_to_running_instance(const fs::path& socket, const std::vector<std::string>& args,
                                 const std::string& cwd) {
    sockaddr_un addr;
    if (!make_address(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    Json message = {{"args", args}, {"cwd", cwd}};
    send_all(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    ::shutdown(fd, SHUT_WR);
    read_all(fd, 5000);
    ::close(fd);
    return true;
}

std::shared_ptr<PluginImpl> make_single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_shared<SingleInstancePlugin>(std::move(callback));
}

}  // namespace shell::detail
