#include "tools/webdriver/xvfb.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace webdriver {

namespace {
std::string random_cookie() {
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", rd() & 0xff);
        hex += b;
    }
    return hex;
}

bool run_quietly(std::vector<std::string> argv) {
    try {
        Process p({.argv = std::move(argv), .env = {}, .unset_env = {}, .stdout_file = {}, .stderr_file = {},
                   .keep_fds = {}});
        auto status = p.wait_for(std::chrono::seconds(10));
        return status && *status == 0;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(std::string* why, int width, int height) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<Xvfb> {
        if (why) *why = reason;
        return nullptr;
    };
    if (!find_program("Xvfb")) return fail("Xvfb is not installed");
    std::unique_ptr<Xvfb> x(new Xvfb());
    char dir_template[] = "/tmp/pv-xvfb-XXXXXX";
    if (!::mkdtemp(dir_template)) return fail("cannot create a folder for the display");
    x->dir_ = dir_template;
    const auto auth = x->dir_ / "Xauthority";
    const std::string cookie = random_cookie();
    // The server reads its cookies at start; clients find theirs by display number.
    bool with_auth = find_program("xauth") && run_quietly({"xauth", "-q", "-f", auth.string(), "add", ":0", ".", cookie});

    int fds[2];
    if (::pipe(fds) != 0) return fail("cannot create a pipe");
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"};
    if (with_auth) {
        argv.push_back("-auth");
        argv.push_back(auth.string());
    }
    try {
        x->process_ = std::make_unique<Process>(Process::Options{.argv = argv, .env = {}, .unset_env = {},
                                                                 .stdout_file = {}, .stderr_file = x->dir_ / "xvfb.log",
                                                                 .keep_fds = {fds[1]}});
    } catch (const std::exception& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(e.what());
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return fail("Xvfb did not start (see " + (x->dir_ / "xvfb.log").string() + ")");
    number.resize(number.find('\n'));
    x->display_ = ":" + number;
    if (with_auth) run_quietly({"xauth", "-q", "-f", auth.string(), "add", x->display_, ".", cookie});
    return x;
}

Xvfb::~Xvfb() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Environment Xvfb::env() const {
    Environment env = {{"DISPLAY", display_}};
    if (std::filesystem::exists(dir_ / "Xauthority")) env.emplace_back("XAUTHORITY", (dir_ / "Xauthority").string());
    return env;
}

}  // namespace webdriver
