#pragma once
// One backend call described as data, and the one sender of such calls.
//
//     BackendRequest r = account::edit_profile(token, username, name, about);
//     std::string answer = send_request(settings, r);   // the record's JSON text, or throws ApiError
//
// The endpoint modules (account, onboarding, content, favorites) build the
// descriptions; `send_request` writes the call's Debug line, makes a fresh
// client, builds the URL (client pair, query pairs, the placeholder filled as
// one encoded path segment), adds the bearer header and the JSON body, and
// reads a status-200 body with the description's answer writer, which reads
// the record and writes it back as the command's answer text. Every failure
// is the shared sender's (network/shared.hpp).

#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/network/environment.hpp"
#include "lib/crate_networking/network/url.hpp"

#include "platform/http/client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace crate_networking::network {

// Reads a status-200 body as the call's record and writes the record as
// compact JSON; throws json::Error when the body is not the record.
using AnswerWriter = std::string (*)(std::string_view body);

struct BackendRequest {
    http::Method method = http::Method::Get;
    // Without a leading "/"; may hold `placeholder` once.
    std::string_view path;
    // Replaced in the built URL by `segment`, encoded as one path segment.
    std::string_view placeholder;
    std::string segment;
    // Beside the client pair.
    QueryPairs query;
    // "Authorization: Bearer " + token; never logged.
    std::optional<std::string> bearer;
    // JSON text, sent as application/json.
    std::optional<std::string> body;
    // The endpoint's Debug line (empty: none) and its target. It never holds
    // a token, a password or the URL.
    std::string_view log_target;
    std::string log;
    AnswerWriter answer = nullptr;
};

// Sends `request` once and gives its answer text; throws ApiError.
std::string send_request(const BackendSettings& settings, const BackendRequest& request);

}  // namespace crate_networking::network
