#include "platform/runtime/process.hpp"

#include "platform/base/error.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace runtime {
namespace {

std::string system_reason(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Process Process::spawn(const ProcessOptions& options) {
    // A child that has gone must show as a write error, not end this process.
    static const bool sigpipe_ignored = [] { std::signal(SIGPIPE, SIG_IGN); return true; }();
    (void)sigpipe_ignored;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw base::Error(system_reason(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]), ::close(in[1]);
        throw base::Error(system_reason(e));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        throw base::Error(system_reason(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.work_dir) posix_spawn_file_actions_addchdir_np(&actions, options.work_dir->c_str());

    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && options.env.count(std::string(entry.substr(0, eq)))) continue;
        env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // PATH is searched in the child's environment, as a shell would.
    std::string program = options.program;
    if (auto it = options.env.find("PATH"); it != options.env.end() && program.find('/') == std::string::npos) {
        std::string_view dirs = it->second;
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            std::string dir(dirs.substr(0, colon));
            std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
    }

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        throw base::Error(system_reason(rc));
    }
    Process p;
    p.pid_ = pid;
    p.stdin_fd_ = in[1];
    p.stdout_fd_ = out[0];
    p.stderr_fd_ = err[0];
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), stdout_fd_(other.stdout_fd_), stderr_fd_(other.stderr_fd_),
      reaped_(other.reaped_), status_(other.status_) {
    other.pid_ = -1;
    other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
}

Process::~Process() {
    if (pid_ > 0) {
        kill();
        wait();
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Process::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stdin_fd_ < 0) throw base::Error(system_reason(EPIPE));
        const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw base::Error(system_reason(errno));
        }
        if (n == 0) throw base::Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Process::read_fd(int fd, std::size_t max) {
    std::string out(max, '\0');
    for (;;) {
        if (fd < 0) return {};
        const ssize_t n = ::read(fd, out.data(), max);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw base::Error(system_reason(errno));
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

std::string Process::read_stdout(std::size_t max) { return read_fd(stdout_fd_, max); }
std::string Process::read_stderr(std::size_t max) { return read_fd(stderr_fd_, max); }

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::kill() {
    std::lock_guard lock(wait_mutex_);
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int Process::wait() {
    std::lock_guard lock(wait_mutex_);
    if (reaped_ || pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    reaped_ = true;
    status_ = status;
    return status_;
}

}  // namespace runtime
