#pragma once
// Sending a backend request and decoding its answer.
//
//     auto client = new_client(settings);                 // one per request
//     ProfileResponse r = send_and_decode(
//         client.post(build_request_url(settings, "api/v1/profile/edit"))
//               .bearer_auth(token)
//               .json(body),
//         deserialize_profile_response);                  // or throws ApiError
//
// Only status 200 is read into the record; every other status is read as the
// backend's error body, whose code and message become the ApiError. Every
// failure is logged (target crate_networking::network::shared, level error)
// without the URL, headers or body, and ends in an ApiError: NetworkError
// when no answer or body could be had, ParseError when a body could not be
// read. Nothing is retried.

#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/network/environment.hpp"

#include "platform/http/client.hpp"

#include <functional>
#include <string_view>

namespace crate_networking::network::shared {

// A fresh client for one request: no connection is shared with another
// request, no User-Agent, "Accept: */*", the settings' time and answer size
// limits, no redirects followed, paths sent as built.
http::Client new_client(const BackendSettings& settings);

// Sends `request`, and on status 200 hands the body text to `read`, which
// throws json::Error when the text is not its record. Throws ApiError.
void send_and_decode_with(http::RequestBuilder request, const std::function<void(std::string_view)>& read);

// The record that `read` makes of a status-200 body, or throws ApiError.
template <class T> T send_and_decode(http::RequestBuilder request, T (*read)(std::string_view text)) {
    T out{};
    send_and_decode_with(std::move(request), [&](std::string_view text) { out = read(text); });
    return out;
}

// The ApiError that an answer whose status is not 200 stands for (read from
// its error body; NetworkError or ParseError when the body cannot be had or
// read). For callers that read their status-200 answers themselves.
ApiError read_error_response(http::Response response);

// The JSON reader's error in its debug form: Error("reason", line: L, column: C).
std::string json_error_debug(const std::exception& error);

}  // namespace crate_networking::network::shared
