#pragma once
// HTTP status codes and their standard reason phrases.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of a status ("Not Found" for 404), or nullopt
// when the number has none.
std::optional<std::string_view> reason_phrase(int status);

// The number, a space and its reason phrase ("404 Not Found"), with
// "<unknown status code>" in place of a missing phrase.
std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace http
