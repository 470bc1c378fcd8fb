#include "src/network/backend.hpp"

#include "platform/log/log.hpp"
#include "src/settings/settings.hpp"

namespace app_lib::network {

namespace {
constexpr std::string_view kLogTarget = "app_lib::network";
}

std::string get_api_host() {
    PV_DEBUG("Getting API host.");
    return settings::current()->api_host;
}

crate_networking::network::BackendSettings backend_settings() {
    crate_networking::network::BackendSettings s;
    s.api_host = get_api_host();
    auto current = settings::current();
    s.client_id = current->client_id;
    s.client_secret = current->client_secret;
    s.ca_file = current->ca_file;
    return s;
}

crate_networking::ApiError coded_error(crate_networking::ApiErrorCode code) {
    return crate_networking::ApiError(code, std::string(crate_networking::error_code_message(code)));
}

}  // namespace app_lib::network
