#pragma once
// The account endpoints of the backend (log target crate_networking::account).
//
// Each function but `request_login` describes one call for
// network::send_request, whose answer is the record's JSON text:
//
//     std::string answer = send_request(settings, account::profile(user_id));   // ProfileResponse
//
// Tokens travel only in the bearer header (or, for the OAuth login, in the
// body); passwords only in the body. Neither is ever logged.

#include "lib/crate_networking/account/responses.hpp"
#include "lib/crate_networking/network/backend_request.hpp"
#include "lib/crate_networking/onboarding/onboarding.hpp"

#include <cstdint>
#include <string_view>

namespace crate_networking::account {

// POST api/v1/login with {"username","password"}. Only a status-200 answer
// with an "Authorization" header is a login: its value without every leading
// "Bearer " is the access token, which replaces whatever the body held. A
// missing or non-text header, or a body that is not a LoginResponse, is
// ParseError with its fixed message. Throws ApiError.
LoginResponse request_login(const network::BackendSettings& settings, std::string_view username,
                            std::string_view password);

// DELETE api/v1/logout; IgnoredResponse (answers "null").
network::BackendRequest logout(std::string_view access_token);
// POST api/v1/register {"name","email","password"}; RegisterResponse.
network::BackendRequest register_account(std::string_view name, std::string_view email, std::string_view password);
// DELETE api/v1/delete_account {"password"}; DeleteAccountResponse.
network::BackendRequest delete_account(std::string_view access_token, std::string_view password);
// POST api/v1/oauth {"email","name","account":{...}}; OauthResponse.
network::BackendRequest oauth_sign_in(const OauthRedirect& redirect);
// POST api/v1/oauth-login {"email","token"}; LoginResponse.
network::BackendRequest oauth_login(std::string_view email, std::string_view access_token);
// GET api/v1/profile/{userId}; ProfileResponse.
network::BackendRequest profile(std::string_view user_id);
// POST api/v1/profile/edit {"name","username","about"}; ProfileResponse.
network::BackendRequest edit_profile(std::string_view access_token, std::string_view username, std::string_view name,
                                     std::string_view about);
// POST api/v1/reset_password_instructions {"email"}; ProfileResponse.
network::BackendRequest reset_password_instructions(std::string_view email);
// POST api/v1/resend_confirmation_email {"username": email}; ProfileResponse.
network::BackendRequest resend_confirmation_email(std::string_view email);
// GET api/v1/glimmet-transactions/balance; ProfileBalanceResponse.
network::BackendRequest balance(std::string_view access_token);
// POST api/v1/glimmet-transactions/claim-glimmets {"song_provider_id"}; ClaimGlimmetsResponse.
network::BackendRequest claim_glimmets(std::string_view access_token, std::int32_t song_provider_id);
// GET api/v1/glimmet-transactions; TransactionResponse.
network::BackendRequest list_transactions(std::string_view access_token);

}  // namespace crate_networking::account
