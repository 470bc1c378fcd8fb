#pragma once
// The onboarding commands: check_confirmed_email, create_password, create_username.

#include "src/command/table.hpp"

namespace app_lib::command::onboarding {

void implement_commands(CommandTable& table);

}  // namespace app_lib::command::onboarding
