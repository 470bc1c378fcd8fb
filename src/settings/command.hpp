#pragma once
// The installation id as the settings screen asks for it.

#include "src/command/table.hpp"

namespace app_lib::settings {

// settings_get_installation_id: the id from the main store of the current
// environment, or the backend error record of code 0. Never creates one.
command::Reply settings_get_installation_id(command::Call& call);

}  // namespace app_lib::settings
