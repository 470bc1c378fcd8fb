#pragma once
// Regular-expression syntax (the common subset of Python, Rust and ECMAScript
// patterns) compiled to byte-level terms.

#include "platform/base/error.hpp"
#include "platform/constraint/expr.hpp"

#include <string_view>

namespace constraint::detail {

// Deepest nesting of groups (and of schema values) a grammar may have, and the
// longest chain of quantifiers on one item: the front ends and the compiler
// recurse over them.
inline constexpr int kMaxGrammarNesting = 128;
inline constexpr int kMaxQuantifierChain = 8;

struct RegexOptions {
    // JSON-schema patterns: ECMAScript dots, unanchored unless ^ / $ say
    // otherwise, and every character matched in its JSON string encoding.
    bool json_string = false;
    bool case_insensitive = false;
    bool dot_all = false;
    // JSON mode: what an unanchored side may hold, one character (in any of its
    // encodings) per repetition; every character in canonical form when unset.
    ExprId json_padding_char = kNothing;
};

// A syntax error; `position` is the byte offset in the pattern.
class RegexError : public base::Error {
public:
    RegexError(std::size_t position, const std::string& detail);
    std::size_t position;
    std::string detail;
};

// Compiles `pattern`; outside JSON mode the whole input must match (anchors at
// the very start and end are accepted and change nothing).
ExprId compile_regex(ExprBuilder& b, std::string_view pattern, const RegexOptions& options);

// Characters as ranges of code points, sorted and disjoint.
using CharRanges = std::vector<std::pair<char32_t, char32_t>>;

// The alternatives of the JSON string encodings of the characters: escapes for
// the quote, the backslash and control characters, UTF-8 for the rest.
ExprId json_string_chars(ExprBuilder& b, const CharRanges& ranges);

// Raw UTF-8 alternatives of the characters.
ExprId utf8_chars(ExprBuilder& b, const CharRanges& ranges);

}  // namespace constraint::detail
