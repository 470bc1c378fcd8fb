// Favourites: favorites_add, favorites_remove, favorites_list.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_favorites_commands(CommandTable&) {}

}  // namespace app_lib::command
