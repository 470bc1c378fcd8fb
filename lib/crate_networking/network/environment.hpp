#pragma once
// The backend environments and the settings of the backend client.
//
// The production API host and the client pair are settings of the build or
// installation; the application shell fills a BackendSettings from them and
// hands it to every backend call. Every backend request goes to `api_host`
// whatever environment the user chose.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crate_networking::network {

enum class Environment { Development, Production };

// "development" or "production": the display and debug text.
std::string_view environment_name(Environment environment);
std::optional<Environment> environment_from_name(std::string_view name);

// The development backend: a server on the local machine.
inline constexpr std::string_view kDevelopmentHost = "localhost:3001";

struct BackendSettings {
    // The production API host, optionally with ":port".
    std::string api_host;
    std::string client_id = "quillmark";
    // Never logged.
    std::string client_secret;
    // Generous limits, so that a hung backend cannot hold a command forever.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    // Trust only this PEM file instead of the system's roots (tests only).
    std::optional<std::filesystem::path> ca_file;
    // A larger answer fails as a network error.
    std::size_t max_answer_bytes = std::size_t{64} << 20;
};

// The host of an environment: kDevelopmentHost, or the settings' API host.
std::string environment_host(Environment environment, const BackendSettings& settings);

}  // namespace crate_networking::network
