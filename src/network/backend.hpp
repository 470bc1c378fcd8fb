#pragma once
// The backend as the application's commands reach it: the host, the client
// settings of one request, and error records with their code's message.

#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/network/environment.hpp"

#include <string>

namespace app_lib::network {

// The production API host (a setting); logs "Getting API host.". Whatever
// environment `set_environment` recorded, requests go here.
std::string get_api_host();

// The settings of one backend request: the API host of get_api_host() and
// the client pair of the settings.
crate_networking::network::BackendSettings backend_settings();

// The error record of `code` with the code's fixed message, as the message
// table gives it (which traces the lookup on standard output).
crate_networking::ApiError coded_error(crate_networking::ApiErrorCode code);

}  // namespace app_lib::network
