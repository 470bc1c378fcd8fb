// Onboarding commands: check_confirmed_email, create_password, create_username.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_onboarding_commands(CommandTable&) {}

}  // namespace app_lib::command
