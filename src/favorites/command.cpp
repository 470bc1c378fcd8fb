// Favourites: favorites_list, favorites_add, favorites_remove. The list
// lives on the backend only.

#include "lib/crate_networking/favorites/requests.hpp"
#include "src/command/groups.hpp"
#include "src/rest/backend_command.hpp"

namespace app_lib::command {

namespace {

namespace backend = crate_networking::favorites;
using shell::Args;

const rest::BackendCommand kCommands[] = {
    {"favorites_list", [](const Args& a) { return backend::list_favorites(a.string("accessToken")); }},
    {"favorites_add",
     [](const Args& a) { return backend::add_favorite(a.string("audioFileId"), a.string("accessToken")); }},
    // An empty id is refused before anything is sent.
    {"favorites_remove",
     [](const Args& a) { return backend::remove_favorite(a.string("audioFileId"), a.string("accessToken")); }},
};

}  // namespace

void register_favorites_commands(CommandTable& table) { rest::implement_backend_commands(table, kCommands); }

}  // namespace app_lib::command
