#include "lib/crate_networking/error/api_error.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <variant>

namespace crate_networking {

namespace {

struct CodeRow {
    ApiErrorCode code;
    std::string_view name;
    std::string_view message;
};

using C = ApiErrorCode;

constexpr std::array<CodeRow, 39> kCodes{{
    {C::Unknown, "Unknown", "Unknown error."},
    {C::UserNotFound, "UserNotFound", "User not found."},
    {C::InvalidCredentials, "InvalidCredentials", "Invalid credentials."},
    {C::RegistrationParamsError, "RegistrationParamsError", "Invalid registration parameters."},
    {C::RegistrationError, "RegistrationError", "Something wrong with the registration process. Try again later."},
    {C::RegistrationClientError, "RegistrationClientError",
     "Something wrong with the registration client app. Try again later."},
    {C::UnconfirmedEmail, "UnconfirmedEmail", "Email not confirmed. Please confirm your email."},
    {C::UserAlreadyConfirmed, "UserAlreadyConfirmed", "Email already confirmed."},
    {C::SplitRequestInvalidCredentials, "SplitRequestInvalidCredentials", "Need to login."},
    {C::SplitRequestInvalidParams, "SplitRequestInvalidParams", "Invalid split request parameters."},
    {C::SplitRequestAudioFileExist, "SplitRequestAudioFileExist", "Audio file already exists."},
    {C::SplitRequestMainGroupProviderNotFound, "SplitRequestMainGroupProviderNotFound",
     "Main group song provider not found."},
    {C::SplitRequestMainGroupYoutubeProviderNotFound, "SplitRequestMainGroupYoutubeProviderNotFound",
     "Song youtube provider not found."},
    {C::SplitRequestInternalError, "SplitRequestInternalError", "Split request transactions failed."},
    {C::QuorumRequestInvalidCredentials, "QuorumRequestInvalidCredentials", "Quorum request invalid credentials."},
    {C::QuorumRequestInvalidParams, "QuorumRequestInvalidParams", "Quorum request invalid params."},
    {C::QuorumRequestAudioFileExist, "QuorumRequestAudioFileExist",
     "Quorum request audio file exist. We have processed the audio."},
    {C::QuorumRequestMainGroupProviderNotFound, "QuorumRequestMainGroupProviderNotFound",
     "Quorum request main group provider not found. This is our way to find the same song on YouTube and Spotify"},
    {C::QuorumRequestMainGroupYoutubeProviderNotFound, "QuorumRequestMainGroupYoutubeProviderNotFound",
     "Quorum request main group YouTube provider not found. It means there is no YouTube equivalent of Spotify "
     "track."},
    {C::SongProviderNotFound, "SongProviderNotFound", "Song provider not found."},
    {C::SongProviderInvalidUrl, "SongProviderInvalidUrl", "Invalid song provider URL."},
    {C::SongProviderNoSongFound, "SongProviderNoSongFound", "No song for given provider found."},
    {C::AudioFileNotFound, "AudioFileNotFound", "Audio file not found."},
    {C::FavoriteNotFound, "FavoriteNotFound", "Favorite not found."},
    {C::FavoriteAlreadyExists, "FavoriteAlreadyExists", "Favorite already exists."},
    {C::NoResults, "NoResults", "No file results found."},
    {C::AudioFileSaveError, "AudioFileSaveError", "Failed to save audio file."},
    {C::VoteUnauthorized, "VoteUnauthorized", "Unauthorized vote operation."},
    {C::InvalidProvider, "InvalidProvider",
     "Invalid provider. Currently only Spotify, YouTube Music, and Apple Music are supported."},
    {C::PlaybackSessionInternalError, "PlaybackSessionInternalError",
     "Playback session failed to create playback session."},
    {C::PlaybackSessionTooManyRequests, "PlaybackSessionTooManyRequests", "Playback session too many requests error."},
    {C::PlaybackLogInternalError, "PlaybackLogInternalError", "Playback log failed to verify playback."},
    {C::PlaybackLogInvalidParams, "PlaybackLogInvalidParams",
     "Playback log missing required parameters: session_token, played_duration, signature, nonce."},
    {C::PlaybackLogViolation, "PlaybackLogViolation", "Playback log security violation."},
    {C::InvalidRequest, "InvalidRequest", "Invalid request."},
    {C::ParseError, "ParseError", "Failed to parse response."},
    {C::NetworkError, "NetworkError", "Failed to get response."},
    {C::Unauthorized, "Unauthorized", "Unauthorized."},
    {C::InvalidParams, "InvalidParams", "Invalid parameters."},
}};

constexpr std::array<ApiErrorCode, 39> kOrder = [] {
    std::array<ApiErrorCode, 39> out{};
    for (std::size_t i = 0; i < kCodes.size(); ++i) out[i] = kCodes[i].code;
    return out;
}();

const CodeRow& row(ApiErrorCode code) {
    for (const CodeRow& r : kCodes)
        if (r.code == code) return r;
    base::panicf("ApiErrorCode {} is not one of the codes", static_cast<std::int32_t>(code));
}

// The fields of the error body's one shape.
struct ErrorBody {
    ApiErrorCode error_code = ApiErrorCode::Unknown;
    std::string message;
};

const json::Record<ErrorBody>& error_body_description() {
    static const json::Record<ErrorBody> r("Error",
                                           {
                                               json::field("error_code", &ErrorBody::error_code),
                                               json::field("message", &ErrorBody::message),
                                           },
                                           {.object_only = true});
    return r;
}

}  // namespace

std::span<const ApiErrorCode> all_error_codes() { return kOrder; }

std::optional<ApiErrorCode> error_code_from_int(std::int64_t code) {
    for (const CodeRow& r : kCodes)
        if (static_cast<std::int64_t>(r.code) == code) return r.code;
    return std::nullopt;
}

std::string_view error_code_name(ApiErrorCode code) { return row(code).name; }

std::string_view fixed_message(ApiErrorCode code) { return row(code).message; }

std::string_view error_code_message(ApiErrorCode code, std::optional<std::string> language) {
    const std::string shown = language ? "Some(" + debug_quote(*language) + ")" : "None";
    const std::string trace = fmt::format("Language code: {}, {}", shown, error_code_name(code));
    std::fwrite(trace.data(), 1, trace.size(), stdout);
    std::fflush(stdout);
    return fixed_message(code);
}

std::string debug_text(ApiErrorCode code, std::string_view message) {
    return fmt::format("Error {{ error_code: {}, message: {} }}", error_code_name(code), debug_quote(message));
}

ApiError::ApiError(ApiErrorCode code, std::string message)
    : base::Error(debug_text(code, message)), code_(code), message_(std::move(message)) {}

ApiError::ApiError(ApiErrorCode code) : ApiError(code, std::string(fixed_message(code))) {}

std::string ApiError::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error_code");
    w.i64(static_cast<std::int32_t>(code_));
    w.key("message");
    w.string(message_);
    w.end_object();
    return out;
}

json::Kind<ApiErrorCode> json_description(const ApiErrorCode*) {
    static const json::Kind<ApiErrorCode> k = json::custom<ApiErrorCode>(
        [](const json::Value& v, ApiErrorCode& out) {
            const auto n = json::from_value<std::int32_t>(v);
            const auto code = error_code_from_int(n);
            if (!code) throw json::Error(fmt::format("invalid value: integer `{}`, expected an error code", n));
            out = *code;
        },
        [](json::Reader& in, ApiErrorCode& out) {
            const auto n = in.read<std::int32_t>();
            const auto code = error_code_from_int(n);
            if (!code) in.fail(fmt::format("invalid value: integer `{}`, expected an error code", n));
            out = *code;
        },
        [](json::Sink& out, const ApiErrorCode& code) { out.i64(static_cast<std::int32_t>(code)); });
    return k;
}

ApiError deserialize_error_response(std::string_view body) {
    static const auto choice = json::untagged("ErrorResponse", error_body_description());
    json::Reader in(body);
    // The body is buffered whole before the shape is tried. Members are kept
    // with their repeats, so that a key given twice fails the shape.
    json::Value buffered;
    if (in.peek() == '{') {
        json::Object members;
        in.begin_object("a map");
        while (const auto key = in.next_key()) {
            std::string name(*key);
            members.append(std::move(name), in.read_value());
        }
        in.end_object();
        buffered = json::Value(std::move(members));
    } else {
        buffered = in.read_value();
    }
    std::variant<ErrorBody> read;
    try {
        read = json::from_value(choice, buffered);
    } catch (const json::Error& e) {
        in.rethrow_here(e);
    }
    in.finish();
    ErrorBody& body_fields = std::get<0>(read);
    return ApiError(body_fields.error_code, std::move(body_fields.message));
}

}  // namespace crate_networking
