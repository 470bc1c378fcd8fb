#pragma once
// The program: builds the shell with its plugins, log output, set-up hook and
// command handler, builds the shell context on a thread of its own, and runs
// the event loop.

#include "platform/shell/app.hpp"

namespace app_lib {

// Debug everywhere except six library targets at Warn; each record twice on
// standard output and once in the log file.
shell::LogSettings log_settings();

// The builder with every plugin, the set-up hook and the command handler.
shell::Builder make_builder();

// The program's entry: runs until the application exits and answers the exit
// status (101 after a failed start).
int run(int argc, char** argv);

}  // namespace app_lib
