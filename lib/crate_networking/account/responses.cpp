#include "lib/crate_networking/account/responses.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<LoginResponse>& json_description(const LoginResponse*) {
    static const json::Record<LoginResponse> r("LoginResponse", {
        json::field("code", &LoginResponse::code),
        json::field("message", &LoginResponse::message),
        json::field("access_token", &LoginResponse::access_token),
        json::field("user", &LoginResponse::user),
    });
    return r;
}

const json::Record<ProfileResponse>& json_description(const ProfileResponse*) {
    static const json::Record<ProfileResponse> r("ProfileResponse", {
        json::field("code", &ProfileResponse::code),
        json::field("message", &ProfileResponse::message),
        json::field("user", &ProfileResponse::user),
    });
    return r;
}

const json::Record<IgnoredResponse>& json_description(const IgnoredResponse*) {
    static const json::Record<IgnoredResponse> r("IgnoredResponse", {});
    return r;
}

LoginResponse deserialize_login_response(std::string_view body) { return json::read<LoginResponse>(body); }
ProfileResponse deserialize_profile_response(std::string_view body) { return json::read<ProfileResponse>(body); }
IgnoredResponse deserialize_ignored_response(std::string_view body) { return json::read<IgnoredResponse>(body); }

std::string serialize_login_response(const LoginResponse& response) {
    return json::write(json::kind<LoginResponse>(), response);
}
std::string serialize_profile_response(const ProfileResponse& response) {
    return json::write(json::kind<ProfileResponse>(), response);
}

}  // namespace crate_networking
