#pragma once
// Helpers shared by the test suites: temporary folders, captured logs,
// loopback ports, waiting for a condition.

#include "platform/log/log.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pv_testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Every log record written while it lives (see logging::Capture).
using LogCapture = logging::Capture;

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// Sends `request` to 127.0.0.1:port and answers all the peer sends until it
// closes (or stays silent for `timeout`); nothing when no one listens.
std::optional<std::string> loopback_exchange(int port, std::string_view request,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// The Debian interpreter with the system's Python packages (torch, jinja2),
// or an empty string when it is missing.
std::string system_python();

}  // namespace pv_testing
