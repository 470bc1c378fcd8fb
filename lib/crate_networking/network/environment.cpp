#include "lib/crate_networking/network/environment.hpp"

namespace crate_networking::network {

std::string_view environment_name(Environment environment) {
    return environment == Environment::Development ? "development" : "production";
}

std::optional<Environment> environment_from_name(std::string_view name) {
    if (name == "development") return Environment::Development;
    if (name == "production") return Environment::Production;
    return std::nullopt;
}

std::string environment_host(Environment environment, const BackendSettings& settings) {
    return environment == Environment::Development ? std::string(kDevelopmentHost) : settings.api_host;
}

}  // namespace crate_networking::network
