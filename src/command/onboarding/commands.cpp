#include "src/command/onboarding/commands.hpp"

#include "lib/crate_networking/onboarding/requests.hpp"
#include "src/rest/backend_command.hpp"

namespace app_lib::command::onboarding {

namespace {

namespace backend = crate_networking::onboarding;
using shell::Args;

const rest::BackendCommand kCommands[] = {
    {"check_confirmed_email", [](const Args& a) { return backend::check_confirmed_email(a.string("email")); }},
    // The `username` argument carries the account's e-mail address.
    {"create_password",
     [](const Args& a) { return backend::create_password(a.string("username"), a.string("password")); }},
    {"create_username",
     [](const Args& a) { return backend::create_username(a.string("accessToken"), a.string("username")); }},
};

}  // namespace

void implement_commands(CommandTable& table) { rest::implement_backend_commands(table, kCommands); }

}  // namespace app_lib::command::onboarding
