#pragma once
// The shell context of the application, made from the shell configuration
// (config/shell.json and config/capabilities/default.json, compiled into the
// program) and the embedded front end.

#include "platform/shell/context.hpp"

#include <string_view>

namespace app_lib {

// The configuration texts as compiled in.
std::string_view shell_config_json();
std::string_view capability_json();

// Builds the whole context; throws base::Error when the compiled-in
// configuration cannot be read. Large: run it on a thread with a big stack.
shell::Context generated_context();

}  // namespace app_lib
