#pragma once
// The two built-in web tools offered to a model, and the built-in tool names
// chat templates render apart.

#include "velto-nimbrel-core/search/search_types.hpp"
#include "velto-nimbrel-core/tools/tool.hpp"

#include <string>
#include <vector>

namespace velto_nimbrel_core {

inline constexpr const char* kSearchToolName = "search_the_web";
inline constexpr const char* kExtractToolName = "website_content_extractor";

// `search_the_web` then `website_content_extractor`.
std::vector<tools::Tool> search_tool_definitions(const WebSearchOptions& options);

// The names of the tools that are one of the six built-in names, in list order.
std::vector<std::string> builtin_tool_names(const std::vector<tools::Tool>& tools);

}  // namespace velto_nimbrel_core
