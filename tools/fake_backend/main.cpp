// fake_backend: serves a table of canned backend answers over TLS on
// 127.0.0.1 until interrupted (SIGINT or SIGTERM).
//
//     fake_backend --table FILE [--port N] [--cert-dir DIR]
//
// Prints "listening on https://127.0.0.1:PORT" and "ca file: PATH" once it
// serves, then one line per request ("POST /api/v1/login"). The recorded
// requests are also answered by GET /_fake/requests.

#include "tools/fake_backend/fake_backend.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    fake_backend::Options options;
    std::string table;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: fake_backend --table FILE [--port N] [--cert-dir DIR]\n");
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--table") table = value;
        else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (arg == "--cert-dir") options.certificate_dir = value;
        else {
            std::fprintf(stderr, "usage: fake_backend --table FILE [--port N] [--cert-dir DIR]\n");
            return 2;
        }
    }
    if (table.empty()) {
        std::fprintf(stderr, "fake_backend: --table is required\n");
        return 2;
    }
    try {
        fake_backend::FakeBackend backend(options);
        backend.load_table_file(table);
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::printf("listening on %s\nca file: %s\n", backend.url().c_str(), backend.ca_file().c_str());
        std::fflush(stdout);
        std::size_t shown = 0;
        while (!g_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto requests = backend.requests();
            for (; shown < requests.size(); ++shown) {
                std::printf("%s %s\n", requests[shown].method.c_str(), requests[shown].path.c_str());
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_backend: %s\n", e.what());
        return 1;
    }
    return 0;
}
