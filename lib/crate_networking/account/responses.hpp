#pragma once
// The envelopes of the account answers: the backend's `code` and `message`
// and the payload. Each reader takes a whole body (text, or the raw bytes of
// the password login) and throws json::Error with the reader's message and
// position; each writer gives the compact JSON text the front end receives.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crate_networking {

struct LoginResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<std::string> access_token;
    std::optional<User> user;
};

struct ProfileResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<User> user;
};

// An answer whose content does not matter: any object, or an empty array.
struct IgnoredResponse {};

const json::Record<LoginResponse>& json_description(const LoginResponse*);
const json::Record<ProfileResponse>& json_description(const ProfileResponse*);
const json::Record<IgnoredResponse>& json_description(const IgnoredResponse*);

LoginResponse deserialize_login_response(std::string_view body);
ProfileResponse deserialize_profile_response(std::string_view body);
IgnoredResponse deserialize_ignored_response(std::string_view body);

std::string serialize_login_response(const LoginResponse& response);
std::string serialize_profile_response(const ProfileResponse& response);

}  // namespace crate_networking
