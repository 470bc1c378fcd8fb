#include "velto-nimbrel-core/tools/probes.hpp"

#include "velto-nimbrel-core/tools/called_function.hpp"

#include <cctype>

namespace velto_nimbrel_core::tools {
namespace {

bool blank(std::string_view text) {
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

template <class Read>
ProbeAnswer probe(std::string_view text, Read read) {
    if (blank(text)) return {};
    try {
        read(text);
        return {false, true};
    } catch (const json::Error& e) {
        return {ended_too_early(e), false};
    } catch (const base::Error&) {
        return {};
    }
}

}  // namespace

ProbeAnswer probe_tool_call_object(std::string_view text) {
    return probe(text, [](std::string_view t) { parse_single_tool_call(t); });
}

ProbeAnswer probe_tool_call_list(std::string_view text) {
    return probe(text, [](std::string_view t) { parse_tool_call_list(t); });
}

}  // namespace velto_nimbrel_core::tools
