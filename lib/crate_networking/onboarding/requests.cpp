#include "lib/crate_networking/onboarding/requests.hpp"

#include "lib/crate_networking/network/answer.hpp"
#include "lib/crate_networking/onboarding/onboarding.hpp"

#include <fmt/format.h>

namespace crate_networking::onboarding {

namespace {

constexpr std::string_view kLogTarget = "crate_networking::onboarding";

network::BackendRequest post(std::string_view path, json::Object body, std::string log) {
    network::BackendRequest r;
    r.method = http::Method::Post;
    r.path = path;
    r.body = network::json_body(std::move(body));
    r.log_target = kLogTarget;
    r.log = std::move(log);
    r.answer = network::answer_of<OnboardingResponse>;
    return r;
}

}  // namespace

network::BackendRequest check_confirmed_email(std::string_view email) {
    return post("api/v1/onboarding/check-confirmed-email", {{"email", email}},
                fmt::format("Will onboarding email: {}", email));
}

network::BackendRequest create_password(std::string_view email, std::string_view password) {
    return post("api/v1/onboarding/create-password", {{"email", email}, {"password", password}},
                fmt::format("Will create password for email: {}", email));
}

network::BackendRequest create_username(std::string_view access_token, std::string_view username) {
    network::BackendRequest r = post("api/v1/onboarding/create-username", {{"username", username}},
                                     "Will create username for access_token: ");
    r.bearer = std::string(access_token);
    return r;
}

}  // namespace crate_networking::onboarding
