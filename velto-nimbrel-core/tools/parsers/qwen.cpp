#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "velto-nimbrel-core/tools/text.hpp"

namespace velto_nimbrel_core::tools::parsers {

std::optional<std::string> extract_qwen_tool_call(std::string_view text) {
    constexpr std::string_view kOpen = "<tool_call>";
    constexpr std::string_view kClose = "</tool_call>";
    const std::size_t open = text.find(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t inner = open + kOpen.size();
    const std::size_t close = text.find(kClose, inner);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode(text.substr(inner, close - inner)));
}

}  // namespace velto_nimbrel_core::tools::parsers
