// Search: content_search.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_search_commands(CommandTable&) {}

}  // namespace app_lib::command
