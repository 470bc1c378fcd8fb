#include "lib/crate_networking/onboarding/onboarding.hpp"

#include "platform/http/uri.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace crate_networking {

const json::Record<Onboarding>& json_description(const Onboarding*) {
    static const json::Record<Onboarding> r("Onboarding", {
        json::field("email_is_confirmed", &Onboarding::email_is_confirmed),
        json::field("password_is_set", &Onboarding::password_is_set),
        json::field("username_is_set", &Onboarding::username_is_set),
        json::field("need_onboarding_google", &Onboarding::need_onboarding_google),
        json::field("need_onboarding_spotify", &Onboarding::need_onboarding_spotify),
        json::field("need_onboarding_apple", &Onboarding::need_onboarding_apple),
    });
    return r;
}

const json::Record<OnboardingResponse>& json_description(const OnboardingResponse*) {
    static const json::Record<OnboardingResponse> r("OnboardingResponse", {
        json::field("code", &OnboardingResponse::code),
        json::field("message", &OnboardingResponse::message),
        json::field("onboarding", &OnboardingResponse::onboarding),
    });
    return r;
}

const json::Record<Auth>& json_description(const Auth*) {
    static const json::Record<Auth> r("Auth", {
        json::field("user", &Auth::user),
        json::field("onboarding", &Auth::onboarding),
    });
    return r;
}

const json::Record<OauthResponse>& json_description(const OauthResponse*) {
    static const json::Record<OauthResponse> r("OauthResponse", {
        json::field("code", &OauthResponse::code),
        json::field("message", &OauthResponse::message),
        json::field("auth", &OauthResponse::auth),
    });
    return r;
}

namespace {
constexpr std::array<std::string_view, 6> kRedirectKeys = {"email",         "name",     "access_token",
                                                            "refresh_token", "provider", "provider_account_id"};
}  // namespace

const json::Record<OauthRedirect>& json_description(const OauthRedirect*) {
    static const json::Record<OauthRedirect> r("OauthRedirect", {
        json::field("email", &OauthRedirect::email),
        json::field("name", &OauthRedirect::name),
        json::field("access_token", &OauthRedirect::access_token),
        json::field("refresh_token", &OauthRedirect::refresh_token),
        json::field("provider", &OauthRedirect::provider),
        json::field("provider_account_id", &OauthRedirect::provider_account_id),
    });
    return r;
}

OnboardingResponse deserialize_onboarding_response(std::string_view body) {
    return json::read<OnboardingResponse>(body);
}
OauthResponse deserialize_oauth_response(std::string_view body) { return json::read<OauthResponse>(body); }

std::string serialize_onboarding_response(const OnboardingResponse& response) {
    return json::write(json::kind<OnboardingResponse>(), response);
}
std::string serialize_oauth_response(const OauthResponse& response) {
    return json::write(json::kind<OauthResponse>(), response);
}

int oauth_redirect_field_id(std::string_view key) {
    for (std::size_t i = 0; i < kRedirectKeys.size(); ++i)
        if (kRedirectKeys[i] == key) return static_cast<int>(i);
    return static_cast<int>(kRedirectKeys.size());
}

OauthRedirect oauth_redirect_from_query(std::string_view query) {
    std::array<std::optional<std::string>, 6> values;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string key = http::form_decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : http::form_decode(pair.substr(eq + 1));
        const int field = oauth_redirect_field_id(key);
        if (field >= static_cast<int>(values.size())) continue;
        auto& slot = values[static_cast<std::size_t>(field)];
        if (slot) throw json::Error("duplicate field `" + std::string(kRedirectKeys[static_cast<std::size_t>(field)]) + "`");
        slot = value;
    }
    const auto take = [&](std::size_t field) -> std::string {
        if (!values[field]) throw json::Error("missing field `" + std::string(kRedirectKeys[field]) + "`");
        return std::move(*values[field]);
    };
    OauthRedirect out;
    out.email = take(0);
    out.name = take(1);
    out.access_token = take(2);
    out.refresh_token = std::move(values[3]);
    out.provider = take(4);
    out.provider_account_id = take(5);
    return out;
}

std::string serialize_oauth_redirect(const OauthRedirect& redirect) {
    return json::write(json::kind<OauthRedirect>(), redirect);
}

OauthRedirect deserialize_oauth_redirect(const json::Value& value) { return json::from_value<OauthRedirect>(value); }

}  // namespace crate_networking
