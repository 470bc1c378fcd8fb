// Account commands: account_login, account_logout, account_register, account_profile, account_edit_profile, account_reset_password_instructions, account_resend_confirmation_email, account_balance, account_transactions, account_claim_glimmets, account_deletion, account_oauth, account_login_oauth.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_account_commands(CommandTable&) {}

}  // namespace app_lib::command
