// The error-code table, the ApiError value and the backend's error body.

#include "lib/crate_networking/error/api_error.hpp"

#include "platform/json/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using crate_networking::ApiError;
using crate_networking::ApiErrorCode;

struct Row {
    int code;
    const char* name;
    const char* message;
};

// In declaration order: the backend's codes ascending, then the client's.
const Row kTable[] = {
    {0, "Unknown", "Unknown error."},
    {1000, "UserNotFound", "User not found."},
    {1001, "InvalidCredentials", "Invalid credentials."},
    {1002, "RegistrationParamsError", "Invalid registration parameters."},
    {1003, "RegistrationError", "Something wrong with the registration process. Try again later."},
    {1004, "RegistrationClientError", "Something wrong with the registration client app. Try again later."},
    {1005, "UnconfirmedEmail", "Email not confirmed. Please confirm your email."},
    {1006, "UserAlreadyConfirmed", "Email already confirmed."},
    {2000, "SplitRequestInvalidCredentials", "Need to login."},
    {2001, "SplitRequestInvalidParams", "Invalid split request parameters."},
    {2002, "SplitRequestAudioFileExist", "Audio file already exists."},
    {2003, "SplitRequestMainGroupProviderNotFound", "Main group song provider not found."},
    {2004, "SplitRequestMainGroupYoutubeProviderNotFound", "Song youtube provider not found."},
    {2005, "SplitRequestInternalError", "Split request transactions failed."},
    {2006, "QuorumRequestInvalidCredentials", "Quorum request invalid credentials."},
    {2007, "QuorumRequestInvalidParams", "Quorum request invalid params."},
    {2008, "QuorumRequestAudioFileExist", "Quorum request audio file exist. We have processed the audio."},
    {2009, "QuorumRequestMainGroupProviderNotFound",
     "Quorum request main group provider not found. This is our way to find the same song on YouTube and Spotify"},
    {2010, "QuorumRequestMainGroupYoutubeProviderNotFound",
     "Quorum request main group YouTube provider not found. It means there is no YouTube equivalent of Spotify "
     "track."},
    {3000, "SongProviderNotFound", "Song provider not found."},
    {3001, "SongProviderInvalidUrl", "Invalid song provider URL."},
    {3002, "SongProviderNoSongFound", "No song for given provider found."},
    {3003, "AudioFileNotFound", "Audio file not found."},
    {3004, "FavoriteNotFound", "Favorite not found."},
    {3005, "FavoriteAlreadyExists", "Favorite already exists."},
    {3006, "NoResults", "No file results found."},
    {4000, "AudioFileSaveError", "Failed to save audio file."},
    {5000, "VoteUnauthorized", "Unauthorized vote operation."},
    {6000, "InvalidProvider",
     "Invalid provider. Currently only Spotify, YouTube Music, and Apple Music are supported."},
    {7000, "PlaybackSessionInternalError", "Playback session failed to create playback session."},
    {7001, "PlaybackSessionTooManyRequests", "Playback session too many requests error."},
    {7100, "PlaybackLogInternalError", "Playback log failed to verify playback."},
    {7101, "PlaybackLogInvalidParams",
     "Playback log missing required parameters: session_token, played_duration, signature, nonce."},
    {7102, "PlaybackLogViolation", "Playback log security violation."},
    {1, "InvalidRequest", "Invalid request."},
    {2, "ParseError", "Failed to parse response."},
    {3, "NetworkError", "Failed to get response."},
    {4, "Unauthorized", "Unauthorized."},
    {5, "InvalidParams", "Invalid parameters."},
};

TEST(ErrorCodes, WholeTableCodeNameMessage) {
    const auto all = crate_networking::all_error_codes();
    ASSERT_EQ(all.size(), std::size(kTable));
    std::set<int> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = kTable[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(all[i]), row.code);
        EXPECT_TRUE(seen.insert(row.code).second);
        const auto code = crate_networking::error_code_from_int(row.code);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, all[i]);
        EXPECT_EQ(crate_networking::error_code_name(*code), row.name);
        EXPECT_EQ(crate_networking::fixed_message(*code), row.message);
        EXPECT_EQ(ApiError(*code).message(), row.message);
        EXPECT_EQ(ApiError(*code).to_json(),
                  "{\"error_code\":" + std::to_string(row.code) + ",\"message\":\"" + row.message + "\"}");
    }
    for (const int missing : {-1, 6, 999, 1007, 2011, 3007, 4001, 5001, 6001, 7002, 7099, 7103})
        EXPECT_FALSE(crate_networking::error_code_from_int(missing).has_value()) << missing;
}

TEST(ErrorCodes, MessageWritesTheLanguageTrace) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(crate_networking::error_code_message(ApiErrorCode::ParseError), "Failed to parse response.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Language code: None, ParseError");

    testing::internal::CaptureStdout();
    EXPECT_EQ(crate_networking::error_code_message(ApiErrorCode::VoteUnauthorized, "de"),
              "Unauthorized vote operation.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Language code: Some(\"de\"), VoteUnauthorized");
}

TEST(ApiErrorValue, DebugTextAndJson) {
    const ApiError e(ApiErrorCode::UserNotFound);
    EXPECT_STREQ(e.what(), "Error { error_code: UserNotFound, message: \"User not found.\" }");
    const ApiError odd(ApiErrorCode::FavoriteNotFound, "a \"q\" \\ b\nc");
    EXPECT_STREQ(odd.what(), "Error { error_code: FavoriteNotFound, message: \"a \\\"q\\\" \\\\ b\\nc\" }");
    // The code is an integer, not a name; the message is the backend's own.
    EXPECT_EQ(odd.to_json(), R"({"error_code":3004,"message":"a \"q\" \\ b\nc"})");
}

TEST(ErrorResponseBody, ReadsOrRefuses) {
    const std::string kNoMatch = "data did not match any variant of untagged enum ErrorResponse";
    struct Case {
        std::string body;
        std::string expected;  // "CODE message" or the error's display text (a prefix)
    };
    const Case cases[] = {
        {R"({"error_code":5000,"message":"no"})", "5000 no"},
        {R"(  {"status":"x","message":"m","error_code":3003,"ts":[1,{"a":null}]}  )" "\n\r\t", "3003 m"},
        {R"({"error_code":4001,"message":"m"})", kNoMatch},
        {R"({"error_code":6001,"message":"m"})", kNoMatch},
        {R"({"error_code":7103,"message":"m"})", kNoMatch},
        {R"({"error_code":"1000","message":"m"})", kNoMatch},
        {R"({"error_code":1000.0,"message":"m"})", kNoMatch},
        {R"({"error_code":1e3,"message":"m"})", kNoMatch},
        {R"({"error_code":1000,"message":null})", kNoMatch},
        {R"({"error_code":1000,"message":5})", kNoMatch},
        {R"({"error_code":1000})", kNoMatch},
        {R"({"error_code":1000,"error_code":1000,"message":"m"})", kNoMatch},
        {R"({"error_code":1000,"message":"m","message":"m"})", kNoMatch},
        {R"([1000,"m"])", kNoMatch},
        {R"("text")", kNoMatch},
        {"null", kNoMatch},
        {R"({"error_code":1000,"message":"m"} x)", "trailing characters at line 1 column 35"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"<html>", "expected value at line 1 column 1"},
        {R"({"error_code":1000,"message":"m")", "EOF while parsing an object"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            const ApiError e = crate_networking::deserialize_error_response(c.body);
            got = std::to_string(static_cast<int>(e.error_code())) + " " + e.message();
        } catch (const json::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body << " gave " << got;
    }
}

}  // namespace
