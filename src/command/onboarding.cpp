// Onboarding commands: check_confirmed_email, create_password, create_username.
// Their bodies are in src/command/onboarding/.

#include "src/command/groups.hpp"
#include "src/command/onboarding/commands.hpp"

namespace app_lib::command {

void register_onboarding_commands(CommandTable& table) { onboarding::implement_commands(table); }

}  // namespace app_lib::command
