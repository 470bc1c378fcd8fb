#include "platform/tokenizers/internal/unicode.hpp"

#include "platform/base/error.hpp"

#include <utf8proc.h>

namespace tokenizers::detail {

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

int combining_class(char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

bool is_whitespace(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    int cat = category(c);
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    int cat = category(c);
    return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}

bool is_punctuation(char32_t c) {
    if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                         (c >= 0x7B && c <= 0x7E);
    int cat = category(c);
    return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool is_mark_nonspacing(char32_t c) { return c >= 0x300 && category(c) == UTF8PROC_CATEGORY_MN; }

bool is_other(char32_t c) {
    int cat = category(c);
    return cat == UTF8PROC_CATEGORY_CN || (cat >= UTF8PROC_CATEGORY_CC && cat <= UTF8PROC_CATEGORY_CO);
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    if (c == 0x130) {  // İ lower-cases to i and a combining dot
        out += "i\xCC\x87";
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

void normalize_utf32(std::u32string& text, NormalForm form) {
    if (text.empty()) return;
    int options = UTF8PROC_STABLE;
    if (form == NormalForm::NFC || form == NormalForm::NFKC) options |= UTF8PROC_COMPOSE;
    else options |= UTF8PROC_DECOMPOSE;
    if (form == NormalForm::NFKC || form == NormalForm::NFKD) options |= UTF8PROC_COMPAT;
    // Decompose each character, then reorder and (for C forms) compose the whole run.
    std::u32string decomposed;
    decomposed.reserve(text.size() * 2);
    utf8proc_int32_t buffer[32];
    for (char32_t c : text) {
        int bound = 0;
        auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer, 32,
                                         static_cast<utf8proc_option_t>((options & ~UTF8PROC_COMPOSE) |
                                                                        UTF8PROC_DECOMPOSE),
                                         &bound);
        if (n < 0 || n > 32) base::fail("Unicode normalization failed: {}", utf8proc_errmsg(n < 0 ? n : 0));
        for (utf8proc_ssize_t i = 0; i < n; ++i) decomposed.push_back(static_cast<char32_t>(buffer[i]));
    }
    // Canonical ordering of combining marks.
    for (std::size_t i = 1; i < decomposed.size(); ++i) {
        int cc = combining_class(decomposed[i]);
        if (cc == 0) continue;
        std::size_t j = i;
        while (j > 0) {
            int pc = combining_class(decomposed[j - 1]);
            if (pc <= cc) break;
            std::swap(decomposed[j - 1], decomposed[j]);
            --j;
        }
    }
    if (options & UTF8PROC_COMPOSE) {
        auto* data = reinterpret_cast<utf8proc_int32_t*>(decomposed.data());
        auto n = utf8proc_normalize_utf32(data, static_cast<utf8proc_ssize_t>(decomposed.size()),
                                          static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
        if (n < 0) base::fail("Unicode normalization failed: {}", utf8proc_errmsg(n));
        decomposed.resize(static_cast<std::size_t>(n));
    }
    text = std::move(decomposed);
}

bool grapheme_break(char32_t a, char32_t b, std::int32_t& state) {
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b),
                                            &state);
}

}  // namespace tokenizers::detail
