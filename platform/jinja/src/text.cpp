#include "platform/jinja/src/text.hpp"

#include "platform/base/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace jinja::text {

namespace {

// Decodes one code point; an invalid byte reads as U+FFFD and takes one byte.
char32_t next(std::string_view s, std::size_t& pos) {
    auto cp = base::utf8::decode(s, pos);
    if (cp) return *cp;
    ++pos;
    return 0xFFFD;
}

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool is_cased(char32_t c) {
    int cat = category(c);
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}
bool is_alpha_char(char32_t c) {
    int cat = category(c);
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
bool is_numeric_char(char32_t c) {
    int cat = category(c);
    return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}
bool is_digit_char(char32_t c) {
    if (category(c) == UTF8PROC_CATEGORY_ND) return true;
    // Superscript and subscript digits count as digits in Python.
    return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0x2070 && c <= 0x2079 && c != 0x2071 && c != 0x2072 &&
                                                   c != 0x2073) ||
           (c >= 0x2080 && c <= 0x2089);
}
bool is_word_char(char32_t c) { return c == '_' || is_alpha_char(c) || is_numeric_char(c); }

void append_upper(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
        return;
    }
    if (c == 0xDF) {  // sharp s has no single upper-case letter
        out += "SS";
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}
void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    if (c == 0x130) {  // capital I with dot above lowers to i and a combining dot
        out += "i\xCC\x87";
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}
void append_title(std::string& out, char32_t c) {
    if (c < 0x80) {
        append_upper(out, c);
        return;
    }
    if (c == 0xDF) {
        out += "Ss";
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))));
}

bool is_printable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS: return false;
        default: return true;
    }
}

template <typename Pred>
bool all_chars(std::string_view s, Pred pred) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!pred(next(s, pos))) return false;
    }
    return true;
}

bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool in_chars(char32_t c, const std::vector<char32_t>& set) { return std::find(set.begin(), set.end(), c) != set.end(); }

}  // namespace

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::size_t char_count(std::string_view s) {
    if (is_ascii(s)) return s.size();
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        next(s, pos);
        ++n;
    }
    return n;
}

std::vector<std::size_t> char_offsets(std::string_view s) {
    std::vector<std::size_t> offsets;
    offsets.reserve(s.size() + 1);
    std::size_t pos = 0;
    while (pos < s.size()) {
        offsets.push_back(pos);
        next(s, pos);
    }
    offsets.push_back(s.size());
    return offsets;
}

std::size_t byte_offset(std::string_view s, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < index && pos < s.size(); ++i) next(s, pos);
    return pos;
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(next(s, pos));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    base::utf8::append(out, c);
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s, bool left, bool right) {
    std::size_t begin = 0, end = s.size();
    if (left) {
        while (begin < end) {
            std::size_t pos = begin;
            if (!is_space(next(s, pos))) break;
            begin = pos;
        }
    }
    if (right) {
        while (end > begin) {
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            std::size_t pos = start;
            char32_t c = next(s, pos);
            if (pos != end || !is_space(c)) break;
            end = start;
        }
    }
    return s.substr(begin, end - begin);
}

std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
    std::vector<char32_t> set = decode(chars);
    std::vector<std::size_t> offsets = char_offsets(s);
    std::size_t n = offsets.size() - 1;
    std::size_t begin = 0, end = n;
    auto char_at = [&](std::size_t i) {
        std::size_t pos = offsets[i];
        return next(s, pos);
    };
    if (left) {
        while (begin < end && in_chars(char_at(begin), set)) ++begin;
    }
    if (right) {
        while (end > begin && in_chars(char_at(end - 1), set)) --end;
    }
    return std::string(s.substr(offsets[begin], offsets[end] - offsets[begin]));
}

std::vector<std::string> split_whitespace(std::string_view s, std::int64_t maxsplit) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Skip white space.
        std::size_t at = pos;
        while (at < s.size()) {
            std::size_t p = at;
            if (!is_space(next(s, p))) break;
            at = p;
        }
        pos = at;
        if (pos >= s.size()) break;
        if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) {
            parts.emplace_back(s.substr(pos));
            break;
        }
        std::size_t end = pos;
        while (end < s.size()) {
            std::size_t p = end;
            if (is_space(next(s, p))) break;
            end = p;
        }
        parts.emplace_back(s.substr(pos, end - pos));
        pos = end;
    }
    return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, std::int64_t maxsplit) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) break;
        std::size_t found = s.find(sep, pos);
        if (found == std::string_view::npos) break;
        parts.emplace_back(s.substr(pos, found - pos));
        pos = found + sep.size();
    }
    parts.emplace_back(s.substr(pos));
    return parts;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> lines;
    std::size_t start = 0, pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        char32_t c = next(s, pos);
        if (!is_line_break(c)) continue;
        std::size_t end_of_break = pos;
        if (c == '\r' && pos < s.size() && s[pos] == '\n') end_of_break = ++pos;
        lines.emplace_back(s.substr(start, (keepends ? end_of_break : at) - start));
        start = end_of_break;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) append_upper(out, next(s, pos));
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) append_lower(out, next(s, pos));
    return out;
}

std::string title(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool previous_cased = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next(s, pos);
        if (previous_cased) {
            append_lower(out, c);
        } else {
            append_title(out, c);
        }
        previous_cased = is_cased(c);
    }
    return out;
}

std::string capitalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    if (pos < s.size()) append_title(out, next(s, pos));
    while (pos < s.size()) append_lower(out, next(s, pos));
    return out;
}

std::string title_words(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool word_start = true;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next(s, pos);
        bool separator = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || is_space(c);
        if (separator) {
            append_utf8(out, c);
            word_start = true;
        } else if (word_start) {
            append_upper(out, c);
            word_start = false;
        } else {
            append_lower(out, c);
        }
    }
    return out;
}

bool is_alnum(std::string_view s) {
    return all_chars(s, [](char32_t c) { return is_alpha_char(c) || is_numeric_char(c); });
}
bool is_alpha(std::string_view s) { return all_chars(s, is_alpha_char); }
bool is_digit(std::string_view s) { return all_chars(s, is_digit_char); }
bool is_numeric(std::string_view s) { return all_chars(s, is_numeric_char); }
bool is_all_space(std::string_view s) { return all_chars(s, is_space); }

bool is_lower(std::string_view s) {
    bool any_cased = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        int cat = category(next(s, pos));
        if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT) return false;
        if (cat == UTF8PROC_CATEGORY_LL) any_cased = true;
    }
    return any_cased;
}

bool is_upper(std::string_view s) {
    bool any_cased = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        int cat = category(next(s, pos));
        if (cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return false;
        if (cat == UTF8PROC_CATEGORY_LU) any_cased = true;
    }
    return any_cased;
}

std::string replace(std::string_view s, std::string_view old, std::string_view with, std::int64_t count) {
    std::string out;
    if (old.empty()) {
        // Python inserts the replacement before every character and at the end.
        std::int64_t done = 0;
        std::size_t pos = 0;
        while (pos < s.size()) {
            if (count < 0 || done < count) {
                out += with;
                ++done;
            }
            std::size_t start = pos;
            next(s, pos);
            out += s.substr(start, pos - start);
        }
        if (count < 0 || done < count) out += with;
        return out;
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        std::size_t found = s.find(old, pos);
        if (found == std::string_view::npos) break;
        out += s.substr(pos, found - pos);
        out += with;
        pos = found + old.size();
        ++done;
    }
    out += s.substr(pos);
    return out;
}

std::size_t count(std::string_view s, std::string_view needle) {
    if (needle.empty()) return char_count(s) + 1;
    std::size_t n = 0, pos = 0;
    while ((pos = s.find(needle, pos)) != std::string_view::npos) {
        ++n;
        pos += needle.size();
    }
    return n;
}

std::int64_t find(std::string_view s, std::string_view needle, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> end, bool last) {
    std::vector<std::size_t> offsets = char_offsets(s);
    auto n = static_cast<std::int64_t>(offsets.size() - 1);
    auto clamp = [n](std::int64_t i) {
        if (i < 0) i += n;
        return std::clamp<std::int64_t>(i, 0, n);
    };
    std::int64_t from = start ? clamp(*start) : 0;
    std::int64_t to = end ? clamp(*end) : n;
    if (from > to) return -1;
    std::string_view window = s.substr(offsets[from], offsets[to] - offsets[from]);
    std::size_t found = last ? window.rfind(needle) : window.find(needle);
    if (found == std::string_view::npos) return -1;
    std::size_t byte = offsets[from] + found;
    auto it = std::lower_bound(offsets.begin(), offsets.end(), byte);
    return static_cast<std::int64_t>(it - offsets.begin());
}

std::size_t word_count(std::string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        bool word = is_word_char(next(s, pos));
        if (word && !in_word) ++words;
        in_word = word;
    }
    return words;
}

std::string center(std::string_view s, std::int64_t width) {
    auto len = static_cast<std::int64_t>(char_count(s));
    if (width <= len) return std::string(s);
    std::int64_t margin = width - len;
    std::int64_t left = margin / 2 + (margin & width & 1);
    std::string out(static_cast<std::size_t>(left), ' ');
    out += s;
    out.append(static_cast<std::size_t>(margin - left), ' ');
    return out;
}

std::string escape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void append_repr(std::string& out, std::string_view s) {
    char quote = '\'';
    if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
    out.push_back(quote);
    static const char* hex = "0123456789abcdef";
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = next(s, pos);
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_printable(c)) {
            out += s.substr(start, pos - start);
        } else if (c < 0x100) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        }
    }
    out.push_back(quote);
}

}  // namespace jinja::text
