#pragma once
// The set-up hook and the set-up chain that runs once at start, when the
// shell's event loop starts (after the configured window exists).

#include "platform/shell/app.hpp"

#include <string>
#include <vector>

namespace app_lib::setup {

// Makes the program single-instance, then runs `setup_client`. Throws
// base::Error, which ends the program ("Failed to setup app: ...").
void setup_hook(shell::AppHandle& app);

// The single-instance callback: a second launch with one deep link of a
// configured scheme becomes the current link and the event
// "deep-link://new-url"; the launch is reported on standard output.
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Start timestamp, stores, folders, installation id, client registration
// (started, not awaited). Throws base::Error.
void setup_client(shell::AppHandle& app);

// buildTimestamp in the settings store: the UTC time of this start.
void setup_build_timestamp(const shell::AppHandle& app);

// Folders, hub-cache variables, a writable TMPDIR, file-system scope. Throws
// base::Error when the data folder, the hub folder or the fallback temporary
// folder is unavailable.
void setup_application_filesystem(shell::AppHandle& app);

// A random (version 4) UUID in its 36-character hyphenated lower-case form.
std::string new_installation_id();

}  // namespace app_lib::setup
