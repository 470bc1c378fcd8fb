#pragma once
// HTML rendered as plain text: blocks on lines of their own, paragraphs
// separated by an empty line, inline text with its white space collapsed and
// wrapped at a line width, list items marked "* ", emphasis kept as markers
// (em and dt in "*", strong and b in "**", code in "`"), pre kept as written.
// Scripts, styles and the document head are left out. Every line, the last
// included, ends with a line feed.

#include <cstddef>
#include <string>
#include <string_view>

namespace html {

std::string html_to_text(std::string_view html, std::size_t width = 80);

}  // namespace html
