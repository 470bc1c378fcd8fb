#pragma once
// The network side of the engine's tools: the web search over a results page,
// page extraction, capping a text to a token budget, and the checked fetch
// they and the tool-callback URL share.
//
// Only http and https addresses are fetched, redirects included; bodies are
// read up to a size limit and decoded with invalid bytes replaced.

#include "platform/http/client.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/search/search_types.hpp"

#include <string>
#include <vector>

namespace velto_nimbrel_core {

// The largest body a tool reads (8 MiB).
inline constexpr std::size_t kToolBodyLimit = 8u << 20;

// "nimbrel/0.8.2 (linux; x86_64; unix)" on this build.
std::string tool_user_agent();

// The address the web search asks: base + "/html/?q=" + the encoded query.
// The base is a setting ("https://html.duckduckgo.com" unless set).
void set_search_endpoint_base(std::string base);
std::string search_endpoint_base();

// Every byte but letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Sends one request, following up to 10 redirects itself so that each hop is
// checked; throws http::Error or base::Error for another scheme.
http::Response send_checked(const http::Client& client, http::Method method, std::string url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::optional<std::string> body = std::nullopt);

// A client with the tools' defaults: 30 seconds per exchange, the body limit.
http::Client tool_http_client();

// GET, then the body rendered as text at width 80; throws on any failure.
std::string fetch_page_text(const http::Client& client, const std::string& url, const std::string& user_agent);

// Blocking; throws base::Error with "Failed to fetch URL: ..." or
// "Failed to fetch search results: ...".
std::vector<SearchHit> web_search(const SearchFunctionParameters& params);

// Never fails: an unreadable page gives "ERROR: failed to extract content".
ExtractedPage extract_website_content(const ExtractFunctionParameters& params);

// The content cut to its first `limit` tokens (encoded without special
// tokens, decoded without skipping them); throws the tokenizer's error.
SearchHit cap_hit_content(SearchHit hit, const tokenizers::Tokenizer& tokenizer, std::size_t limit);
ExtractedPage cap_page_content(ExtractedPage page, const tokenizers::Tokenizer& tokenizer, std::size_t limit);

}  // namespace velto_nimbrel_core
