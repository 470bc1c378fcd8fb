#pragma once
// The signed-in session kept in the main store: the password login writes
// its login response under `login_response`, logout and a successful
// account deletion remove it. Each change is saved at once, so that a token
// reaches or leaves the disk with the answer. Log target app_lib::rest::account.

#include "lib/crate_networking/account/responses.hpp"
#include "platform/shell/app.hpp"

#include <string_view>

namespace app_lib::rest::account {

// Logs in at the backend and stores the login response (members "code",
// "message", "access_token", "user" in this order). A main store that cannot
// be opened is logged and the login still answered; a save that fails is
// answered as an error and leaves the stored login as it was. Throws ApiError.
crate_networking::LoginResponse login_and_store_session(const shell::AppHandle& app, std::string_view username,
                                                        std::string_view password);

// Ends the sign-in at the backend, then removes the stored login whatever
// the backend answered. Every failure is logged, none returned.
void logout_and_clear_session(const shell::AppHandle& app, std::string_view access_token);

// Removes the stored login and saves the main store when there was one;
// failures are logged.
void clear_stored_login(const shell::AppHandle& app);

}  // namespace app_lib::rest::account
