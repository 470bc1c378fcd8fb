#pragma once
// Whether a text generated so far is, or may still become, a tool call
// written as JSON: one call object, or a JSON array of them.

#include <string_view>

namespace velto_nimbrel_core::tools {

struct ProbeAnswer {
    bool may_continue = false;  // a correct beginning that ended too early
    bool complete = false;      // one whole value of the shape
    friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

ProbeAnswer probe_tool_call_object(std::string_view text);
ProbeAnswer probe_tool_call_list(std::string_view text);

}  // namespace velto_nimbrel_core::tools
