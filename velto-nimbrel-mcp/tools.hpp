#pragma once
// The argument schema a strict tool is held to.

#include "velto-nimbrel-core/tools/tool.hpp"

#include "platform/json/value.hpp"

#include <optional>

namespace velto_nimbrel_mcp {

// None for a tool that is not strict; its parameters for a strict one; the
// generic {"type": "object"} (with a warning) when a strict tool has none or
// they cannot be written as JSON.
std::optional<json::Value> strict_parameters_schema(const velto_nimbrel_core::tools::Tool& tool);

}  // namespace velto_nimbrel_mcp
