#pragma once
// The engine's log set-up: NIMBREL_DEBUG read into the engine debug switch at
// every engine build, and the engine's log filter installed once per process
// (unless the host application configured logging first).

#include "platform/log/log.hpp"

#include <optional>
#include <string>

namespace velto_nimbrel_core::engine {

// The variable holding log filter directives ("info", "a::b=debug,warn").
inline constexpr const char* kLogFilterVariable = "PICTOVA_LOG";

// NIMBREL_DEBUG is on when set, valid UTF-8 and containing "1".
bool nimbrel_debug_from_env();

void init_engine_logging();

// The configuration the engine installs: the filter variable's directives,
// else Debug or Info by `debug`; audio decoding below Warn always held back.
logging::Config engine_logging_config(bool debug, const std::optional<std::string>& directives);

}  // namespace velto_nimbrel_core::engine
