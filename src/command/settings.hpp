#pragma once
// The backend environment as the native side derives it.

#include "lib/crate_networking/network/environment.hpp"
#include "platform/shell/app.hpp"

#include <optional>

namespace app_lib::command {

using crate_networking::network::Environment;

// The environment of the API host: production when it is the production API
// host, else none (logged as an unknown host). Callers treat none like
// production.
std::optional<Environment> current_environment(const shell::AppHandle& app);

}  // namespace app_lib::command
