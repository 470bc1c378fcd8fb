#include "lib/crate_networking/network/shared.hpp"

#include "platform/json/error.hpp"
#include "platform/log/log.hpp"

namespace crate_networking::network::shared {

namespace {
constexpr std::string_view kLogTarget = "crate_networking::network::shared";
}  // namespace

http::Client new_client(const BackendSettings& settings) {
    http::ClientOptions options;
    options.timeout = settings.timeout;
    options.connect_timeout = settings.connect_timeout;
    options.ca_file = settings.ca_file;
    // The backend answers where it is asked; a redirect is not followed with
    // the request's body and token, it is an answer like any other that is not 200.
    options.follow_redirects = false;
    options.max_body_bytes = settings.max_answer_bytes;
    // Paths are built with their segments encoded; the client keeps them as they are.
    options.path_as_is = true;
    return http::Client(std::move(options));
}

std::string json_error_debug(const std::exception& error) {
    if (const auto* e = dynamic_cast<const json::Error*>(&error))
        return fmt::format("Error({}, line: {}, column: {})", debug_quote(e->message()), e->line(), e->column());
    return fmt::format("Error({})", debug_quote(error.what()));
}

ApiError read_error_response(http::Response response) {
    std::string text;
    try {
        text = response.text();
    } catch (const http::Error& e) {
        PV_ERROR("Failed to get response body: {}", e.what());
        return ApiError(ApiErrorCode::NetworkError);
    }
    try {
        ApiError error = deserialize_error_response(text);
        PV_ERROR("Error response: {}", error.what());
        return error;
    } catch (const json::Error& e) {
        PV_ERROR("Failed to parse error response: {}", json_error_debug(e));
        return ApiError(ApiErrorCode::ParseError);
    }
}

void send_and_decode_with(http::RequestBuilder request, const std::function<void(std::string_view)>& read) {
    std::optional<http::Response> response;
    try {
        response.emplace(request.send());
    } catch (const http::Error& e) {
        PV_ERROR("Failed to get response: {}", e.what());
        throw ApiError(ApiErrorCode::NetworkError);
    }
    const int status = response->status();
    if (status != 200) {
        PV_ERROR("Failed to get response: {}", status);
        throw read_error_response(std::move(*response));
    }
    std::string text;
    try {
        text = response->text();
    } catch (const http::Error& e) {
        PV_ERROR("Failed to get response body: {}", e.what());
        throw ApiError(ApiErrorCode::NetworkError);
    }
    try {
        read(text);
    } catch (const json::Error& e) {
        PV_ERROR("Failed to parse response: {}", json_error_debug(e));
        throw ApiError(ApiErrorCode::ParseError, e.what());
    }
}

}  // namespace crate_networking::network::shared
