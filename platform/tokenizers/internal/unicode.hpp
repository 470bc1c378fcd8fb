#pragma once
// Character classes and UTF-8 stepping used by the components (text is
// always valid UTF-8 inside the library).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokenizers::detail {

inline std::size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The code point at `pos` of valid UTF-8; `pos` moves past it.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    std::size_t n = utf8_len(b);
    char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += n;
    return c;
}

// The code point that ends just before `pos`; `pos` moves to its start.
inline char32_t prev_char(std::string_view s, std::size_t& pos) {
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    std::size_t q = p;
    char32_t c = next_char(s, q);
    pos = p;
    return c;
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

inline std::size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// General category as utf8proc numbers it.
int category(char32_t c);
int combining_class(char32_t c);

// The White_Space property.
bool is_whitespace(char32_t c);
// Letters, numbers (any N category) and marks that letters carry.
bool is_alphanumeric(char32_t c);
bool is_numeric(char32_t c);
// ASCII punctuation or any P category.
bool is_punctuation(char32_t c);
bool is_mark_nonspacing(char32_t c);
// Any C category (control, format, surrogate, private use, unassigned).
bool is_other(char32_t c);

// Full lower-casing of one character (U+0130 becomes two).
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// Normalizes a sequence of code points in place.
void normalize_utf32(std::u32string& text, NormalForm form);

// True when a grapheme cluster boundary lies between `a` and `b`; `state`
// carries the rules that look further back and starts at 0.
bool grapheme_break(char32_t a, char32_t b, std::int32_t& state);

}  // namespace tokenizers::detail
