#pragma once
// Request URLs of the backend: "https://" + host + "/" + path + "?" + query,
// the query always holding the client pair (client_id, client_secret) and
// the operation's own pairs.
//
//     auto url = build_request_url(settings, "api/v1/login");
//     auto url = build_request_url_with_query(settings, "api/v1/search",
//                                             with(paging_query(10, 0), "q", term));
//     auto url = replace_placeholder(build_request_url_with_query(settings,
//                        "api/v1/song-bridge/{providerId}/detail", {}), "{providerId}", id);
//
// Names and values are percent-encoded here, exactly once: callers pass raw
// text (a search term as the user typed it). A placeholder's value becomes one
// path segment, encoded by the same rule. The URL carries the client secret:
// never log it.

#include "lib/crate_networking/network/environment.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crate_networking::network {

// Query pairs in order; a later pair of the same name replaces the value of
// an earlier one in place.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The URL on the settings' API host with the client pair and no other pair.
std::string build_request_url(const BackendSettings& settings, std::string_view path);
// The same with the client pair followed by `pairs`.
std::string build_request_url_with_query(const BackendSettings& settings, std::string_view path, QueryPairs pairs);

// {"limit", decimal limit}, {"offset", decimal offset}; values are not checked.
QueryPairs paging_query(std::int32_t limit, std::int32_t offset);
// `pairs` with one more pair at its end.
QueryPairs with(QueryPairs pairs, std::string name, std::string value);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// Every occurrence of `placeholder` in `url` replaced by `value` encoded as
// one path segment ("." and ".." as "%2E" and "%2E%2E", literal segments).
std::string replace_placeholder(std::string url, std::string_view placeholder, std::string_view value);

}  // namespace crate_networking::network
