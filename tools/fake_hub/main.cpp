// fake_hub: serves repositories from a folder as the model hub does, until
// interrupted (SIGINT or SIGTERM).
//
//     fake_hub --root DIR [--port N] [--lfs-threshold BYTES] [--token T]
//              [--fail STATUS] [--slow-ms N] [--truncate BYTES]
//
// Prints "listening on http://127.0.0.1:PORT" once it serves.

#include "tools/fake_hub/fake_hub.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    fake_hub::Options options;
    std::optional<int> fail;
    int slow_ms = 0;
    std::optional<std::uint64_t> truncate;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fake_hub: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--root") options.root = value();
        else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (arg == "--lfs-threshold") options.lfs_threshold = std::stoull(value());
        else if (arg == "--token") options.required_token = value();
        else if (arg == "--fail") fail = std::stoi(value());
        else if (arg == "--slow-ms") slow_ms = std::stoi(value());
        else if (arg == "--truncate") truncate = std::stoull(value());
        else {
            std::fprintf(stderr, "usage: fake_hub --root DIR [--port N] [--lfs-threshold BYTES] [--token T] "
                                 "[--fail STATUS] [--slow-ms N] [--truncate BYTES]\n");
            return 2;
        }
    }
    if (options.root.empty()) {
        std::fprintf(stderr, "fake_hub: --root is required\n");
        return 2;
    }
    try {
        fake_hub::FakeHub hub(options);
        if (fail) hub.fail_with(*fail);
        if (slow_ms > 0) hub.set_slow(std::chrono::milliseconds(slow_ms));
        if (truncate) hub.truncate_next(1 << 30, *truncate);
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::printf("listening on %s\n", hub.endpoint().c_str());
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_hub: %s\n", e.what());
        return 1;
    }
    return 0;
}
