// The prompt enhancer and cached prompts: load_prompt_enhancer, unload_prompt_enhancer, get_prompt_enhancer_status, list_enhancer_models, enhance_prompt, enhance_prompt_for_song, get_cached_prompt, save_cached_prompt, clear_cached_prompt.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_prompt_enhancer_commands(CommandTable&) {}

}  // namespace app_lib::command
