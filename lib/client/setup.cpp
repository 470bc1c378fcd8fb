#include "lib/client/setup.hpp"

#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/network/shared.hpp"
#include "lib/crate_networking/network/url.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace quillmark_client {

namespace {

constexpr std::string_view kLogTarget = "quillmark_client::setup";

}  // namespace

const json::Record<RegisterClientResponse>& json_description(const RegisterClientResponse*) {
    static const json::Record<RegisterClientResponse> r("RegisterClientResponse", {
        json::field("code", &RegisterClientResponse::code),
        json::field("message", &RegisterClientResponse::message),
        json::field("client_info", &RegisterClientResponse::client_info),
    });
    return r;
}

RegisterClientResponse deserialize_register_client_response(std::string_view body) {
    return json::read<RegisterClientResponse>(body);
}

RegisterClientResponse register_client(const crate_networking::network::BackendSettings& settings,
                                       const crate_networking::ClientRegistration& registration) {
    using crate_networking::ApiError;
    using crate_networking::ApiErrorCode;
    using crate_networking::ClientApp;
    namespace network = crate_networking::network;

    // The deploy key is never logged.
    PV_INFO("Registering client: os={}, version={}, app_version={}, app_identifier={}, uuid={}",
            registration.os_name, registration.os_version, registration.app_version, registration.app_identifier,
            registration.uuid);
    std::string url = network::build_request_url(settings, "api/v1/setup-client");
    if (registration.app != ClientApp::Pictova && registration.app != ClientApp::Quillmark)
        throw ApiError(ApiErrorCode::ParseError, "Only Quillmark and Pictova clients are allowed.");

    auto client = network::shared::new_client(settings);
    RegisterClientResponse answer;
    network::shared::send_and_decode_with(
        client.post(std::move(url)).json(crate_networking::serialize_client_registration(registration)),
        [&](std::string_view text) { answer = deserialize_register_client_response(text); });
    return answer;
}

}  // namespace quillmark_client
