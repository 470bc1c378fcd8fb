#include "velto-nimbrel-core/search/tool_definitions.hpp"

#include <algorithm>
#include <iterator>

namespace velto_nimbrel_core {

namespace {

constexpr const char* kSearchDescription =
    "This tool is used to search the web given a query.\n"
    "If the user wants up-to-date information or you want to retrieve new information, call this tool.\n"
    "If you call this tool, then you MUST complete your answer using the output.\n"
    "The input can be a query. It should not be a URL. Either is fine.\n"
    "Additionally, if you have any questions that require a follow-up, you can call this tool repeatedly.\n"
    "\n"
    "You should expect output like this:\n"
    "{\n"
    "    \"output\": [\n"
    "        {\n"
    "            \"title\": \"...\",\n"
    "            \"description\": \"...\",\n"
    "            \"url\": \"...\",\n"
    "            \"content\": \"...\",\n"
    "        },\n"
    "        ...\n"
    "    ]\n"
    "}\n";

constexpr const char* kExtractDescription =
    "This tool is used to extract the content of a website.\n"
    "If the user wants information about a specific site or you want to extract the content of a specific site, "
    "call this tool.\n"
    "The input must be a URL.\n"
    "Additionally, if you have any questions that require a follow-up, you can call this tool repeatedly.\n"
    "\n"
    "You should expect output like this:\n"
    "{\n"
    "    \"output\": [\n"
    "        {\n"
    "            \"url\": \"...\",\n"
    "            \"content\": \"...\",\n"
    "        },\n"
    "        ...\n"
    "    ]\n"
    "}\n";

constexpr const char* kBuiltinNames[] = {"browser",     "python",       "code_interpreter",
                                         "web_search", "brave_search", "wolfram_alpha"};

json::Value one_string_schema(const char* name, const char* description) {
    json::Value props = json::Value::object();
    props[name] = json::Value::object({{"type", "string"}, {"description", description}});
    return json::Value::object(
        {{"type", "object"}, {"properties", std::move(props)}, {"required", json::Value::array({name})}});
}

tools::Tool function_tool(const char* name, std::string description, json::Value parameters) {
    tools::Tool t;
    t.type = tools::ToolCallType::Function;
    t.function.name = name;
    t.function.description = std::move(description);
    t.function.parameters = std::move(parameters);
    return t;
}

}  // namespace

std::size_t search_token_budget(const std::optional<WebSearchOptions>& options) {
    if (!options || !options->context_size) return 8192;
    switch (*options->context_size) {
        case SearchContextSize::Low: return 4096;
        case SearchContextSize::Medium: return 8192;
        case SearchContextSize::High: return 16384;
    }
    return 8192;
}

std::vector<tools::Tool> search_tool_definitions(const WebSearchOptions& options) {
    std::string search = options.search_tool_description.value_or(kSearchDescription);
    if (const auto& l = options.location)
        search += "\nThe user's location is: " + l->first + ", " + l->third + ", " + l->second + ", " + l->fourth + ".";
    std::string extract = options.extract_tool_description.value_or(kExtractDescription);
    std::vector<tools::Tool> out;
    out.push_back(function_tool(kSearchToolName, std::move(search), one_string_schema("query", "A query for web searching.")));
    out.push_back(function_tool(kExtractToolName, std::move(extract),
                                one_string_schema("url", "A URL to extract the content of the website from.")));
    return out;
}

std::vector<std::string> builtin_tool_names(const std::vector<tools::Tool>& tools) {
    std::vector<std::string> out;
    for (const tools::Tool& t : tools)
        if (std::find(std::begin(kBuiltinNames), std::end(kBuiltinNames), t.function.name) != std::end(kBuiltinNames))
            out.push_back(t.function.name);
    return out;
}

}  // namespace velto_nimbrel_core
