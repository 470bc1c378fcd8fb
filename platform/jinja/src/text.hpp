#pragma once
// Python's str operations over UTF-8 text: indexes count code points,
// white space and letter cases follow Unicode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::text {

bool is_ascii(std::string_view s);
std::size_t char_count(std::string_view s);
// Byte offsets of every code point, plus the end offset.
std::vector<std::size_t> char_offsets(std::string_view s);
// Byte offset of code point `index` (clamped to the end).
std::size_t byte_offset(std::string_view s, std::size_t index);
// The code points of `s` (invalid bytes decode as themselves, one each).
std::vector<char32_t> decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);

bool is_space(char32_t c);  // str.isspace() for one character
std::string_view strip(std::string_view s, bool left, bool right);
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right);
std::vector<std::string> split_whitespace(std::string_view s, std::int64_t maxsplit);
std::vector<std::string> split(std::string_view s, std::string_view sep, std::int64_t maxsplit);
std::vector<std::string> splitlines(std::string_view s, bool keepends);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string title(std::string_view s);       // str.title()
std::string capitalize(std::string_view s);  // str.capitalize()
std::string title_words(std::string_view s); // the title filter: words split at -, space, (, {, [, <

bool is_alnum(std::string_view s);
bool is_alpha(std::string_view s);
bool is_digit(std::string_view s);
bool is_numeric(std::string_view s);
bool is_lower(std::string_view s);
bool is_upper(std::string_view s);
bool is_all_space(std::string_view s);

std::string replace(std::string_view s, std::string_view old, std::string_view with, std::int64_t count);
std::size_t count(std::string_view s, std::string_view needle);
// Code point index of the first (or last) match inside [start, end), or -1.
std::int64_t find(std::string_view s, std::string_view needle, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> end, bool last);
std::size_t word_count(std::string_view s);
std::string center(std::string_view s, std::int64_t width);
std::string escape_html(std::string_view s);

// Python's repr() of a string: quotes chosen as Python does, escapes for the
// characters Python does not print.
void append_repr(std::string& out, std::string_view s);

}  // namespace jinja::text
