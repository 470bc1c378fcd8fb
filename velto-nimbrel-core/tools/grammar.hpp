#pragma once
// Grammars that finish a tool call once the model has begun one.

#include "velto-nimbrel-core/tools/matcher.hpp"

#include "platform/constraint/constraint.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::tools {

// The grammar of the family whose marker `text` shows; none without tools,
// under ToolChoice::None, or for DeepSeek before its fenced JSON has begun.
std::optional<constraint::GrammarSet> family_tool_call_grammar(const ToolCallingMatcher& matcher, std::string_view text);
// The argument schema of the named function ("functions." dropped), or the generic object.
std::optional<constraint::GrammarSet> named_tool_arguments_grammar(const ToolCallingMatcher& matcher,
                                                                   std::optional<std::string_view> name);
// Entries "lark_grammar" (the start text) and "json_body" (the call schema).
constraint::GrammarSet build_tool_call_grammar(std::string_view lark_start, const std::vector<Tool>& tools,
                                               std::string_view argument_key, bool as_list);

}  // namespace velto_nimbrel_core::tools
