#pragma once
// The markups of the model families that do not write plain JSON calls.

#include "velto-nimbrel-core/tools/tool.hpp"

#include "platform/constraint/constraint.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::tools::parsers {

// Each gives the calls as a compact JSON list of {"name", "arguments"}, none
// when the markup is absent or cut off; throws base::Error for bad arguments.
std::optional<std::string> parse_gemma4_tool_calls(std::string_view text);
std::optional<std::string> extract_deepseek_tool_calls(std::string_view text);
// The first call block's text, trimmed, as the model wrote it.
std::optional<std::string> extract_qwen_tool_call(std::string_view text);

constraint::GrammarSet deepseek_tool_call_grammar(const std::vector<Tool>& tools, std::string_view text);
constraint::GrammarSet build_gemma4_tool_call_grammar(const std::vector<Tool>& tools);

inline constexpr std::string_view kDeepSeekCallBegin = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>";
inline constexpr std::string_view kDeepSeekSep = "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>";
inline constexpr std::string_view kDeepSeekCallEnd = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>";

}  // namespace velto_nimbrel_core::tools::parsers
