#include "lib/crate_networking/account/requests.hpp"

#include "lib/crate_networking/account/glimmets.hpp"
#include "lib/crate_networking/account/registration.hpp"
#include "lib/crate_networking/network/answer.hpp"
#include "lib/crate_networking/network/shared.hpp"

#include "platform/http/status.hpp"
#include "platform/log/log.hpp"

namespace crate_networking::account {

namespace {

constexpr std::string_view kLogTarget = "crate_networking::account";

using http::Method;
using network::answer_of;
using network::BackendRequest;
using network::json_body;

BackendRequest request(Method method, std::string_view path, network::AnswerWriter answer, std::string log) {
    BackendRequest r;
    r.method = method;
    r.path = path;
    r.answer = answer;
    r.log_target = kLogTarget;
    r.log = std::move(log);
    return r;
}

BackendRequest authorised(BackendRequest r, std::string_view access_token) {
    r.bearer = std::string(access_token);
    return r;
}

BackendRequest with_body(BackendRequest r, json::Object body) {
    r.body = json_body(std::move(body));
    return r;
}

std::string ignored_answer(std::string_view body) {
    deserialize_ignored_response(body);
    return "null";
}

// A header value that is text: visible ASCII and tab only.
bool header_text(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// The record for the log: everything but the access token.
std::string debug_without_token(const LoginResponse& r) {
    return fmt::format("LoginResponse {{ code: {}, message: {}, user: {} }}", r.code, debug_quote(r.message),
                       r.user ? "Some(" + serialize_user(*r.user) + ")" : std::string("None"));
}

}  // namespace

LoginResponse request_login(const network::BackendSettings& settings, std::string_view username,
                            std::string_view password) {
    PV_DEBUG("Logging in with username {}", username);
    const std::string body = json_body({{"username", username}, {"password", password}});
    const http::Client client = network::shared::new_client(settings);
    std::optional<http::Response> response;
    try {
        response.emplace(client.post(network::build_request_url(settings, "api/v1/login")).json(body).send());
    } catch (const http::Error& e) {
        PV_ERROR("Failed to get response: {}", e.what());
        throw ApiError(ApiErrorCode::NetworkError);
    }
    if (response->status() != 200) {
        PV_ERROR("Failed to login: {}", http::status_text(response->status()));
        throw network::shared::read_error_response(std::move(*response));
    }
    const auto header = response->header("Authorization");
    if (!header) {
        PV_ERROR("No Authorization header found.");
        throw ApiError(ApiErrorCode::ParseError);
    }
    if (!header_text(*header)) {
        PV_ERROR("Cannot convert token to str: {}", "failed to convert header to a str");
        throw ApiError(ApiErrorCode::ParseError);
    }
    std::string_view token = *header;
    while (token.starts_with("Bearer ")) token.remove_prefix(7);
    std::string access_token(token);
    PV_DEBUG("Token: ");
    LoginResponse record;
    try {
        // The raw bytes: a string that is not UTF-8 is refused, not replaced.
        record = deserialize_login_response(response->bytes());
    } catch (const base::Error& e) {
        PV_ERROR("Failed to parse response: {}", e.what());
        throw ApiError(ApiErrorCode::ParseError);
    }
    PV_DEBUG("Login response: {}", debug_without_token(record));
    record.access_token = std::move(access_token);
    return record;
}

BackendRequest logout(std::string_view access_token) {
    return authorised(request(Method::Delete, "api/v1/logout", ignored_answer, "Logging out with access token "),
                      access_token);
}

BackendRequest register_account(std::string_view name, std::string_view email, std::string_view password) {
    return with_body(request(Method::Post, "api/v1/register", answer_of<RegisterResponse>,
                             fmt::format("Registering with name {} and email {}.", name, email)),
                     {{"name", name}, {"email", email}, {"password", password}});
}

BackendRequest delete_account(std::string_view access_token, std::string_view password) {
    return authorised(with_body(request(Method::Delete, "api/v1/delete_account", answer_of<DeleteAccountResponse>,
                                        "Deleting account for access_token "),
                                {{"password", password}}),
                      access_token);
}

BackendRequest oauth_sign_in(const OauthRedirect& redirect) {
    json::Object account{
        {"provider", redirect.provider},
        {"refresh_token", redirect.refresh_token ? json::Value(*redirect.refresh_token) : json::Value()},
        {"access_token", redirect.access_token},
        {"providerAccountId", redirect.provider_account_id},
    };
    return with_body(request(Method::Post, "api/v1/oauth", answer_of<OauthResponse>, ""),
                     {{"email", redirect.email}, {"name", redirect.name}, {"account", std::move(account)}});
}

BackendRequest oauth_login(std::string_view email, std::string_view access_token) {
    // The provider's token goes in the body only, as "token".
    return with_body(request(Method::Post, "api/v1/oauth-login", answer_of<LoginResponse>, ""),
                     {{"email", email}, {"token", access_token}});
}

BackendRequest profile(std::string_view user_id) {
    BackendRequest r = request(Method::Get, "api/v1/profile/{userId}", answer_of<ProfileResponse>,
                               fmt::format("Getting profile for user_id {}", user_id));
    r.placeholder = "{userId}";
    r.segment = std::string(user_id);
    return r;
}

BackendRequest edit_profile(std::string_view access_token, std::string_view username, std::string_view name,
                            std::string_view about) {
    return authorised(with_body(request(Method::Post, "api/v1/profile/edit", answer_of<ProfileResponse>,
                                        fmt::format("Editing profile for username {}", username)),
                                {{"name", name}, {"username", username}, {"about", about}}),
                      access_token);
}

BackendRequest reset_password_instructions(std::string_view email) {
    return with_body(request(Method::Post, "api/v1/reset_password_instructions", answer_of<ProfileResponse>,
                             fmt::format("Sending reset password instructions to {}", email)),
                     {{"email", email}});
}

BackendRequest resend_confirmation_email(std::string_view email) {
    // The backend takes the address under "username".
    return with_body(request(Method::Post, "api/v1/resend_confirmation_email", answer_of<ProfileResponse>,
                             fmt::format("Sending resend confirmation email to {}", email)),
                     {{"username", email}});
}

BackendRequest balance(std::string_view access_token) {
    return authorised(request(Method::Get, "api/v1/glimmet-transactions/balance", answer_of<ProfileBalanceResponse>,
                              "Getting balance for access_token"),
                      access_token);
}

BackendRequest claim_glimmets(std::string_view access_token, std::int32_t song_provider_id) {
    return authorised(with_body(request(Method::Post, "api/v1/glimmet-transactions/claim-glimmets",
                                        answer_of<ClaimGlimmetsResponse>, "Claiming glimmets for access_token"),
                                {{"song_provider_id", song_provider_id}}),
                      access_token);
}

BackendRequest list_transactions(std::string_view access_token) {
    return authorised(request(Method::Get, "api/v1/glimmet-transactions", answer_of<TransactionResponse>,
                              "Getting transactions for access_token"),
                      access_token);
}

}  // namespace crate_networking::account
