#pragma once
// Runs one tool call that a model asked for against the engine's tool table.

#include "velto-nimbrel-core/tool_callback.hpp"

#include <map>
#include <string>

namespace velto_nimbrel_core::tools {

// The tool message's content: the callback's text, or a small JSON object
// {"error", "tool", "status"} when the call failed or the name is unknown.
// Never throws for a failed call.
std::string run_custom_tool(const std::map<std::string, RegisteredTool>& tools, const FunctionCall& call);

}  // namespace velto_nimbrel_core::tools
