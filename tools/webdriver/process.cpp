#include "tools/webdriver/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace webdriver {

namespace {
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string search_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}
}  // namespace

bool find_program(const std::string& program) { return !search_path(program).empty(); }

Process::Process(Options options) : options_(std::move(options)) {
    if (options_.argv.empty()) throw std::runtime_error("no program to start");
    const std::string program = search_path(options_.argv[0]);
    if (program.empty()) throw std::runtime_error("program not found: " + options_.argv[0]);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& [k, v] : options_.env) replaced = replaced || k == name;
        for (auto& u : options_.unset_env) replaced = replaced || u == name;
        if (!replaced) env_text.push_back(entry);
    }
    for (auto& [k, v] : options_.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto open_out = [](const std::filesystem::path& p) {
        return p.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    };
    int out = open_out(options_.stdout_file), err = open_out(options_.stderr_file);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd : options_.keep_fds) ::fcntl(fd, F_SETFD, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in);
    ::close(out);
    ::close(err);
}

Process::~Process() {
    if (pid_ > 0 && !status_) terminate();
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(status);
            ::kill(-pid_, SIGKILL);  // helpers it left behind
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Process::terminate(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    ::kill(-pid_, SIGTERM);
    if (auto s = wait_for(grace)) return *s;
    ::kill(-pid_, SIGKILL);
    return wait_for(std::chrono::seconds(10)).value_or(-1);
}

std::string Process::output() const {
    if (options_.stdout_file.empty()) return {};
    std::ifstream in(options_.stdout_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace webdriver
