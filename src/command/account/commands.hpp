#pragma once
// The account commands: password login and logout with the stored session,
// registration, deletion, OAuth sign-in and login, profile, the password and
// confirmation e-mails, balance, claiming glimmets and transactions.

#include "src/command/table.hpp"

namespace app_lib::command::account {

void implement_commands(CommandTable& table);

}  // namespace app_lib::command::account
