#pragma once
// Small text helpers of the tool-call readers.

#include <string>
#include <string_view>

namespace velto_nimbrel_core::tools {

// Without Unicode white space at the ends.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// A literal between double quotes in a grammar: backslashes, then quotes, escaped.
std::string escape_literal(std::string_view text);

}  // namespace velto_nimbrel_core::tools
