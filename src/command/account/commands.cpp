#include "src/command/account/commands.hpp"

#include "lib/crate_networking/account/requests.hpp"
#include "platform/json/json.hpp"
#include "src/network/backend.hpp"
#include "src/rest/account.hpp"
#include "src/rest/backend_command.hpp"

namespace app_lib::command::account {

namespace {

namespace backend = crate_networking::account;
using crate_networking::ApiError;
using crate_networking::network::BackendRequest;
using shell::Args;

const rest::BackendCommand kCommands[] = {
    {"account_register",
     [](const Args& a) { return backend::register_account(a.string("name"), a.string("email"), a.string("password")); }},
    {"account_profile", [](const Args& a) { return backend::profile(a.string("userId")); }},
    {"account_edit_profile",
     [](const Args& a) {
         return backend::edit_profile(a.string("accessToken"), a.string("username"), a.string("name"),
                                      a.string("about"));
     }},
    {"account_reset_password_instructions",
     [](const Args& a) { return backend::reset_password_instructions(a.string("email")); }},
    {"account_resend_confirmation_email",
     [](const Args& a) { return backend::resend_confirmation_email(a.string("email")); }},
    {"account_oauth",
     [](const Args& a) {
         crate_networking::OauthRedirect redirect;
         try {
             redirect = crate_networking::deserialize_oauth_redirect(json::parse(a.json("oauthRedirect")));
         } catch (const json::Error& e) {
             a.fail("oauthRedirect", e.message());
         }
         return backend::oauth_sign_in(redirect);
     }},
    {"account_login_oauth",
     [](const Args& a) { return backend::oauth_login(a.string("email"), a.string("accessToken")); }},
    {"account_balance", [](const Args& a) { return backend::balance(a.string("accessToken")); }},
    {"account_claim_glimmets",
     [](const Args& a) { return backend::claim_glimmets(a.string("accessToken"), a.i32("songProviderId")); }},
    {"account_transactions", [](const Args& a) { return backend::list_transactions(a.string("accessToken")); }},
};

Reply login(Call& call) {
    try {
        return Reply::value(crate_networking::serialize_login_response(rest::account::login_and_store_session(
            call.app, call.args.string("username"), call.args.string("password"))));
    } catch (const ApiError& e) {
        return Reply::error(e.to_json());
    }
}

// Null whatever the backend says: the local session is gone either way.
Reply logout(Call& call) {
    rest::account::logout_and_clear_session(call.app, call.args.string("accessToken"));
    return Reply::null();
}

// A deleted account's session is dropped with it.
Reply deletion(Call& call) {
    try {
        std::string answer = crate_networking::network::send_request(
            network::backend_settings(),
            backend::delete_account(call.args.string("accessToken"), call.args.string("password")));
        rest::account::clear_stored_login(call.app);
        return Reply::value(std::move(answer));
    } catch (const ApiError& e) {
        return Reply::error(e.to_json());
    }
}

}  // namespace

void implement_commands(CommandTable& table) {
    table.implement("account_login", login);
    table.implement("account_logout", logout);
    table.implement("account_deletion", deletion);
    rest::implement_backend_commands(table, kCommands);
}

}  // namespace app_lib::command::account
