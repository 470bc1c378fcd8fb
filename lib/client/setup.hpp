#pragma once
// Client registration: announces this installation to the backend once per
// start (POST "api/v1/setup-client" with the ClientRegistration record).
//
//     auto answer = quillmark_client::register_client(settings, registration);   // throws ApiError
//
// Nothing of the answer is kept; failures are logged by the backend client
// (target crate_networking::network::shared) and thrown as ApiError.

#include "lib/crate_networking/client_info/client_info.hpp"
#include "lib/crate_networking/json_fwd.hpp"
#include "lib/crate_networking/network/environment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmark_client {

struct RegisterClientResponse {
    std::int32_t code = 0;
    std::optional<std::string> message;
    std::optional<crate_networking::ClientInfo> client_info;
};

const json::Record<RegisterClientResponse>& json_description(const RegisterClientResponse*);

// Throws json::Error (missing or out-of-range code, a repeated member,
// anything after the value).
RegisterClientResponse deserialize_register_client_response(std::string_view body);

// Sends the registration to `settings.api_host`. Only Quillmark and Pictova
// clients register; others are refused before any request. Throws
// crate_networking::ApiError.
RegisterClientResponse register_client(const crate_networking::network::BackendSettings& settings,
                                       const crate_networking::ClientRegistration& registration);

}  // namespace quillmark_client
