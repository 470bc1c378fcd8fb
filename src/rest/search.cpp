// Search: content_search, anonymous, one page of ten results.

#include "lib/crate_networking/content/requests.hpp"
#include "platform/log/log.hpp"
#include "src/command/groups.hpp"
#include "src/rest/backend_command.hpp"

namespace app_lib::command {

namespace {

constexpr std::string_view kLogTarget = "app_lib::rest::search";

const rest::BackendCommand kCommands[] = {
    {"content_search",
     [](const shell::Args& a) {
         const std::string term = a.string("term");
         PV_INFO("Will search content: {}", term);
         return crate_networking::content::search(term);
     }},
};

}  // namespace

void register_search_commands(CommandTable& table) { rest::implement_backend_commands(table, kCommands); }

}  // namespace app_lib::command
