// Account commands: account_login, account_logout, account_register, account_profile, account_edit_profile, account_reset_password_instructions, account_resend_confirmation_email, account_balance, account_transactions, account_claim_glimmets, account_deletion, account_oauth, account_login_oauth.
// Their bodies are in src/command/account/.

#include "src/command/groups.hpp"
#include "src/command/account/commands.hpp"

namespace app_lib::command {

void register_account_commands(CommandTable& table) { account::implement_commands(table); }

}  // namespace app_lib::command
