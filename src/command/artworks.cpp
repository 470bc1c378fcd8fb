// The local gallery: get_local_artworks, save_local_artworks, upsert_local_artwork, remove_local_artwork, clear_local_artworks.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_artwork_commands(CommandTable&) {}

}  // namespace app_lib::command
