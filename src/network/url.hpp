#pragma once
// Absolute URLs as the page and the browser hand them over: the window
// addresses of `open_new_window`, the OAuth redirect address and its query.

#include "platform/base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::network {

class UrlError : public base::Error {
public:
    // "relative URL without a base", "empty host", "invalid port number",
    // "invalid domain character".
    using base::Error::Error;
};

struct Url {
    std::string scheme;  // lower case
    std::string host;    // empty for URLs without an authority ("mailto:x")
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Throws UrlError.
Url parse_url(std::string_view text);

// The address with its query and fragment left out (for logs: the query may
// carry tokens).
std::string without_query(std::string_view url);

// The query's name and value pairs in order, decoded as HTML forms encode
// them (percent escapes, "+" for a blank).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace app_lib::network
