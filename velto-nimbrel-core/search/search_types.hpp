#pragma once
// The records of the engine's web tools: the request's web-search options,
// the tools' arguments, a search hit, an extracted page, and the callback an
// application may give in place of the built-in web search.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

// The user's approximate location, four texts in this order.
struct UserLocation {
    std::string first;
    std::string second;
    std::string third;
    std::string fourth;
};

enum class SearchContextSize : std::uint8_t { Low, Medium, High };

// Per request; its presence offers the two web tools to the model.
struct WebSearchOptions {
    std::optional<UserLocation> location;
    std::optional<std::string> search_tool_description;
    std::optional<std::string> extract_tool_description;
    std::optional<SearchContextSize> context_size;
};

// The token budget of the web tools' output: 4096, 8192 or 16384; 8192 when absent.
std::size_t search_token_budget(const std::optional<WebSearchOptions>& options);

struct SearchFunctionParameters {
    std::string query;
};
struct ExtractFunctionParameters {
    std::string url;
};

struct SearchHit {
    std::string title;
    std::string description;
    std::string url;
    std::string content;
};

struct ExtractedPage {
    std::string url;
    std::string content;
};

// Answers a web search in place of the built-in one; throws base::Error.
// Called from any thread.
class SearchCallback {
public:
    virtual ~SearchCallback() = default;
    virtual std::vector<SearchHit> search(const SearchFunctionParameters& params) const = 0;
};

}  // namespace velto_nimbrel_core
