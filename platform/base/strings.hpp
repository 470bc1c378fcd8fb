#pragma once
// Small string helpers shared everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Trims ASCII whitespace (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool equals_ignore_case_ascii(std::string_view a, std::string_view b);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

bool contains(std::string_view text, std::string_view part);

// The text in double quotes as a debug print shows it: quotes and backslashes
// escaped, "\n", "\r", "\t" and "\0" by name, other control bytes (and DEL)
// as "\u{1b}"; every other byte as it is.
std::string debug_quote(std::string_view text);

}  // namespace base
