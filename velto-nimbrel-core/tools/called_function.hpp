#pragma once
// A tool call as a model writes it, and the two readers of tool-call texts:
// one call, or a JSON array of calls.

#include "platform/json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::tools {

struct CalledFunctionParameters {
    std::string name;       // also under the key "function"
    json::Value parameters;  // also under the key "arguments"
};
// `parameters` is an object, or a string holding JSON text that is parsed
// again ("inner JSON error: " and the inner message when it is no JSON).
const json::Record<CalledFunctionParameters>& json_description(const CalledFunctionParameters*);

// One call, the whole text.
CalledFunctionParameters parse_single_tool_call(std::string_view text);
// A JSON array of calls, the whole text; it may be empty.
std::vector<CalledFunctionParameters> parse_tool_call_list(std::string_view text);

// Whether a reading error says that the text ended too early, so that the
// text may still become a call.
bool ended_too_early(const json::Error& error);

}  // namespace velto_nimbrel_core::tools
