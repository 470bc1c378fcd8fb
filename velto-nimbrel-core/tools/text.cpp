#include "velto-nimbrel-core/tools/text.hpp"

#include "platform/base/strings.hpp"

#include <array>

namespace velto_nimbrel_core::tools {
namespace {

// The White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t space_at_start(std::string_view t) {
    for (std::string_view s : kSpaces)
        if (t.starts_with(s)) return s.size();
    return 0;
}

std::size_t space_at_end(std::string_view t) {
    for (std::string_view s : kSpaces)
        if (t.ends_with(s)) return s.size();
    return 0;
}

}  // namespace

std::string_view trim_unicode_end(std::string_view text) {
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim_unicode(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    return trim_unicode_end(text);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    return base::replace_all(text, from, to);
}

std::string escape_literal(std::string_view text) {
    return base::replace_all(base::replace_all(text, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace velto_nimbrel_core::tools
