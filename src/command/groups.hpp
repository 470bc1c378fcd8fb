#pragma once
// One registration function per command group, each in the group's own file;
// command_table() calls them all once. A group plugs in a command with one
// `table.implement(name, body)` line in its function.

#include "src/command/table.hpp"

namespace app_lib::command {

void register_settings_commands(CommandTable& table);        // src/command/settings.cpp
void register_window_commands(CommandTable& table);          // src/command/windows.cpp
void register_oauth_commands(CommandTable& table);           // src/setup/setup_oauth.cpp
void register_chat_commands(CommandTable& table);            // src/chat/command.cpp
void register_generation_commands(CommandTable& table);      // src/command/generate.cpp
void register_prompt_enhancer_commands(CommandTable& table); // src/command/prompt_enhancer.cpp
void register_local_model_commands(CommandTable& table);     // src/command/local_models.cpp
void register_artwork_commands(CommandTable& table);         // src/command/artworks.cpp
void register_account_commands(CommandTable& table);         // src/command/account.cpp
void register_onboarding_commands(CommandTable& table);      // src/command/onboarding.cpp
void register_content_commands(CommandTable& table);         // src/rest/content.cpp
void register_search_commands(CommandTable& table);          // src/rest/search.cpp
void register_favorites_commands(CommandTable& table);       // src/favorites/command.cpp

}  // namespace app_lib::command
