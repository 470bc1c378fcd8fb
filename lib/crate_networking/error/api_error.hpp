#pragma once
// The backend's error codes and the error value of every backend operation.
//
//     throw ApiError(ApiErrorCode::NetworkError);            // with the code's fixed message
//     throw ApiError(ApiErrorCode::UserNotFound, backend_text);
//     catch (const ApiError& e) { answer(e.to_json()); }     // {"error_code":1000,"message":"..."}
//
// `what()` is the error's debug text: Error { error_code: UserNotFound, message: "..." }.
// The backend's error body (any answer whose status is not 200) is read by
// `deserialize_error_response`.

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {
template <class T> class Kind;
}

namespace crate_networking {

// The closed set of codes: the backend's in ascending order, then the codes
// of failures the client detects itself (1 to 5).
enum class ApiErrorCode : std::int32_t {
    Unknown = 0,
    UserNotFound = 1000,
    InvalidCredentials = 1001,
    RegistrationParamsError = 1002,
    RegistrationError = 1003,
    RegistrationClientError = 1004,
    UnconfirmedEmail = 1005,
    UserAlreadyConfirmed = 1006,
    SplitRequestInvalidCredentials = 2000,
    SplitRequestInvalidParams = 2001,
    SplitRequestAudioFileExist = 2002,
    SplitRequestMainGroupProviderNotFound = 2003,
    SplitRequestMainGroupYoutubeProviderNotFound = 2004,
    SplitRequestInternalError = 2005,
    QuorumRequestInvalidCredentials = 2006,
    QuorumRequestInvalidParams = 2007,
    QuorumRequestAudioFileExist = 2008,
    QuorumRequestMainGroupProviderNotFound = 2009,
    QuorumRequestMainGroupYoutubeProviderNotFound = 2010,
    SongProviderNotFound = 3000,
    SongProviderInvalidUrl = 3001,
    SongProviderNoSongFound = 3002,
    AudioFileNotFound = 3003,
    FavoriteNotFound = 3004,
    FavoriteAlreadyExists = 3005,
    NoResults = 3006,
    AudioFileSaveError = 4000,
    VoteUnauthorized = 5000,
    InvalidProvider = 6000,
    PlaybackSessionInternalError = 7000,
    PlaybackSessionTooManyRequests = 7001,
    PlaybackLogInternalError = 7100,
    PlaybackLogInvalidParams = 7101,
    PlaybackLogViolation = 7102,
    InvalidRequest = 1,
    ParseError = 2,
    NetworkError = 3,
    Unauthorized = 4,
    InvalidParams = 5,
};

// Every code in declaration order (39 of them).
std::span<const ApiErrorCode> all_error_codes();

// The code of an integer, when it is one of the 39.
std::optional<ApiErrorCode> error_code_from_int(std::int64_t code);

// The variant name ("SplitRequestMainGroupYoutubeProviderNotFound"); also the
// code's debug and display text.
std::string_view error_code_name(ApiErrorCode code);

// The code's fixed English message. Writes the trace "Language code: None, NAME"
// (or Some("xx")) to standard output first; the message is English whatever
// `language` says.
std::string_view error_code_message(ApiErrorCode code, std::optional<std::string> language = std::nullopt);

// The message alone, without the trace.
std::string_view fixed_message(ApiErrorCode code);

class ApiError : public base::Error {
public:
    ApiError(ApiErrorCode code, std::string message);
    // With the code's fixed message.
    explicit ApiError(ApiErrorCode code);

    ApiErrorCode error_code() const { return code_; }
    const std::string& message() const { return message_; }
    // What a failing command answers: {"error_code":N,"message":"..."}.
    std::string to_json() const;

private:
    ApiErrorCode code_;
    std::string message_;
};

// The debug text of an ApiError: Error { error_code: NAME, message: "..." }.
std::string debug_text(ApiErrorCode code, std::string_view message);

// The backend's error body: an untagged choice with the one shape
// {"error_code": one of the codes, "message": text}; other members are
// ignored. Any other body fails with "data did not match any variant of
// untagged enum ErrorResponse"; syntax errors and trailing characters fail
// with the reader's own errors. Throws json::Error.
ApiError deserialize_error_response(std::string_view body);

// The code as a JSON integer; read only from an integer that is one of the codes.
json::Kind<ApiErrorCode> json_description(const ApiErrorCode*);

// Debug quoting of texts in log lines and messages.
using base::debug_quote;

}  // namespace crate_networking
