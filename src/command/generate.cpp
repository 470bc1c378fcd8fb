// Image generation: generate, get_generation_status, clear_generation.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_generation_commands(CommandTable&) {}

}  // namespace app_lib::command
