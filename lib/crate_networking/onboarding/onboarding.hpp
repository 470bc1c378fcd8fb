#pragma once
// Sign-in and onboarding records: the onboarding flags and their answer, the
// OAuth redirect in its three forms (redirect query, event payload, command
// argument), and the backend's answer to the OAuth sign-in.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crate_networking {

struct Onboarding {
    bool email_is_confirmed = false;
    bool password_is_set = false;
    bool username_is_set = false;
    bool need_onboarding_google = false;
    bool need_onboarding_spotify = false;
    bool need_onboarding_apple = false;
};

struct OnboardingResponse {
    std::int32_t code = 0;
    std::string message;
    Onboarding onboarding;
};

struct Auth {
    User user;
    Onboarding onboarding;
};

struct OauthResponse {
    std::int32_t code = 0;
    std::string message;
    Auth auth;
};

// What the OAuth redirect hands to the application. Holds tokens: never log it.
struct OauthRedirect {
    std::string email;
    std::string name;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string provider;
    std::string provider_account_id;
};

const json::Record<Onboarding>& json_description(const Onboarding*);
const json::Record<OnboardingResponse>& json_description(const OnboardingResponse*);
const json::Record<Auth>& json_description(const Auth*);
const json::Record<OauthResponse>& json_description(const OauthResponse*);
const json::Record<OauthRedirect>& json_description(const OauthRedirect*);

OnboardingResponse deserialize_onboarding_response(std::string_view body);
OauthResponse deserialize_oauth_response(std::string_view body);
std::string serialize_onboarding_response(const OnboardingResponse& response);
std::string serialize_oauth_response(const OauthResponse& response);

// The field number of a redirect query key: email 0, name 1, access_token 2,
// refresh_token 3, provider 4, provider_account_id 5, any other key 6.
int oauth_redirect_field_id(std::string_view key);

// The record from the query of the redirect URL (the text after "?"): pairs
// split at "&" and "=", "+" and %XX decoded; unknown keys ignored. Throws
// json::Error: "missing field `provider`", "duplicate field `email`".
OauthRedirect oauth_redirect_from_query(std::string_view query);

// The event payload: the six keys in order, refresh_token null when absent.
std::string serialize_oauth_redirect(const OauthRedirect& redirect);

// The `oauthRedirect` argument of account_oauth, a parsed JSON value; throws
// json::Error without a position.
OauthRedirect deserialize_oauth_redirect(const json::Value& value);

}  // namespace crate_networking
