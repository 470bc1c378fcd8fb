#include "platform/constraint/regex.hpp"

#include "platform/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace constraint::detail {

RegexError::RegexError(std::size_t pos, const std::string& what)
    : base::Error(fmt::format("regular expression error at position {}: {}", pos, what)),
      position(pos),
      detail(what) {}

namespace {

constexpr std::uint32_t kMaxRepeat = 100000;

void normalize(CharRanges& r) {
    std::sort(r.begin(), r.end());
    CharRanges out;
    for (auto [lo, hi] : r) {
        if (!out.empty() && lo <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, hi);
        } else {
            out.push_back({lo, hi});
        }
    }
    r = std::move(out);
}

CharRanges complement(const CharRanges& r) {
    CharRanges out;
    char32_t next = 0;
    for (auto [lo, hi] : r) {
        if (lo > next) out.push_back({next, lo - 1});
        next = hi + 1;
    }
    if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
    return out;
}

void add_case_variants(CharRanges& r) {
    CharRanges extra;
    for (auto [lo, hi] : r) {
        for (char32_t c = std::max<char32_t>(lo, 'A'); c <= std::min<char32_t>(hi, 'Z'); ++c) {
            extra.push_back({c + 32, c + 32});
        }
        for (char32_t c = std::max<char32_t>(lo, 'a'); c <= std::min<char32_t>(hi, 'z'); ++c) {
            extra.push_back({c - 32, c - 32});
        }
    }
    r.insert(r.end(), extra.begin(), extra.end());
    normalize(r);
}

const CharRanges& digit_class() {
    static const CharRanges r{{'0', '9'}};
    return r;
}
const CharRanges& word_class() {
    static const CharRanges r{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    return r;
}
const CharRanges& space_class() {
    static const CharRanges r{{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680},
                              {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                              {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
    return r;
}

struct Ast {
    enum class Kind { Chars, Concat, Alt, Repeat, Start, End };
    Kind kind = Kind::Concat;
    CharRanges chars;
    std::vector<Ast> kids;
    std::uint32_t min = 0, max = 0;
    std::size_t pos = 0;
};

struct Flags {
    bool icase = false;
    bool dot_all = false;
};

class Parser {
public:
    Parser(std::string_view p, bool ecma) : p_(p), ecma_(ecma) {}

    Ast parse(Flags flags) {
        Ast a = parse_alt(flags);
        if (i_ < p_.size()) {
            if (p_[i_] == ')') error(i_, "unbalanced ')'");
            error(i_, "unexpected character");
        }
        return a;
    }

private:
    [[noreturn]] void error(std::size_t at, const std::string& what) { throw RegexError(at, what); }

    bool eof() const { return i_ >= p_.size(); }
    char peek() const { return eof() ? '\0' : p_[i_]; }

    char32_t next_char() {
        std::size_t at = i_;
        auto cp = base::utf8::decode(p_, i_);
        if (!cp) error(at, "invalid UTF-8");
        return *cp;
    }

    Ast parse_alt(Flags flags) {
        std::size_t start = i_;
        std::vector<Ast> branches;
        branches.push_back(parse_concat(flags));
        while (peek() == '|') {
            ++i_;
            branches.push_back(parse_concat(flags));
        }
        if (branches.size() == 1) return std::move(branches[0]);
        Ast a;
        a.kind = Ast::Kind::Alt;
        a.kids = std::move(branches);
        a.pos = start;
        return a;
    }

    Ast parse_concat(Flags& flags) {
        Ast a;
        a.kind = Ast::Kind::Concat;
        a.pos = i_;
        while (!eof() && peek() != '|' && peek() != ')') {
            std::optional<Ast> atom = parse_atom(flags);
            if (!atom) continue;  // a flag group such as (?i)
            parse_quantifiers(*atom);
            a.kids.push_back(std::move(*atom));
        }
        return a;
    }

    std::uint32_t parse_number() {
        std::size_t start = i_;
        std::uint64_t v = 0;
        while (!eof() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
            if (v > kMaxRepeat) error(start, fmt::format("repetition count above {}", kMaxRepeat));
            ++i_;
        }
        return static_cast<std::uint32_t>(v);
    }

    // A '{' that does not start a valid counted repetition is a literal.
    bool try_counted(std::uint32_t& min, std::uint32_t& max) {
        std::size_t save = i_;
        ++i_;
        if (eof() || !(peek() >= '0' && peek() <= '9')) {
            i_ = save;
            return false;
        }
        min = parse_number();
        max = min;
        if (peek() == ',') {
            ++i_;
            if (peek() == '}') {
                max = kUnbounded;
            } else if (peek() >= '0' && peek() <= '9') {
                max = parse_number();
            } else {
                i_ = save;
                return false;
            }
        }
        if (peek() != '}') {
            i_ = save;
            return false;
        }
        ++i_;
        if (max < min) error(save, "repetition range with its maximum below its minimum");
        return true;
    }

    void parse_quantifiers(Ast& atom) {
        for (int chain = 0;; ++chain) {
            std::size_t at = i_;
            std::uint32_t min = 0, max = 0;
            char c = peek();
            if (c == '*') {
                max = kUnbounded, ++i_;
            } else if (c == '+') {
                min = 1, max = kUnbounded, ++i_;
            } else if (c == '?') {
                max = 1, ++i_;
            } else if (c == '{' && try_counted(min, max)) {
            } else {
                return;
            }
            if (atom.kind == Ast::Kind::Start || atom.kind == Ast::Kind::End) {
                error(at, "quantifier after an anchor");
            }
            if (chain >= kMaxQuantifierChain)
                error(at, fmt::format("quantifiers nested too deeply (more than {} on one item)", kMaxQuantifierChain));
            // Lazy and possessive forms match the same strings.
            if (peek() == '?' || peek() == '+') ++i_;
            Ast r;
            r.kind = Ast::Kind::Repeat;
            r.min = min;
            r.max = max;
            r.pos = at;
            r.kids.push_back(std::move(atom));
            atom = std::move(r);
        }
    }

    Ast chars(CharRanges r, const Flags& flags, std::size_t at) {
        normalize(r);
        if (flags.icase) add_case_variants(r);
        Ast a;
        a.kind = Ast::Kind::Chars;
        a.chars = std::move(r);
        a.pos = at;
        return a;
    }

    std::optional<Ast> parse_atom(Flags& flags) {
        std::size_t at = i_;
        char c = peek();
        switch (c) {
            case '(':
                return parse_group(flags);
            case '[':
                return parse_class(flags);
            case '.': {
                ++i_;
                CharRanges r{{0, 0x10FFFF}};
                if (!flags.dot_all) {
                    r = ecma_ ? CharRanges{{0, 0x09}, {0x0B, 0x0C}, {0x0E, 0x2027}, {0x202A, 0x10FFFF}}
                              : CharRanges{{0, 0x09}, {0x0B, 0x10FFFF}};
                }
                Ast a;
                a.kind = Ast::Kind::Chars;
                a.chars = std::move(r);
                a.pos = at;
                return a;
            }
            case '^': {
                ++i_;
                Ast a;
                a.kind = Ast::Kind::Start;
                a.pos = at;
                return a;
            }
            case '$': {
                ++i_;
                Ast a;
                a.kind = Ast::Kind::End;
                a.pos = at;
                return a;
            }
            case '*':
            case '+':
            case '?':
                error(at, "nothing to repeat");
            case '\\':
                return parse_escape_atom(flags);
            default: {
                char32_t cp = next_char();
                return chars({{cp, cp}}, flags, at);
            }
        }
    }

    std::optional<Ast> parse_group(Flags& flags) {
        std::size_t at = i_;
        ++i_;
        Flags inner = flags;
        if (peek() == '?') {
            ++i_;
            char k = peek();
            if (k == ':') {
                ++i_;
            } else if (k == '=' || k == '!') {
                error(at, "look-around is not supported");
            } else if (k == '<' && i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
                error(at, "look-around is not supported");
            } else if (k == 'P' && i_ + 1 < p_.size() && p_[i_ + 1] == '=') {
                error(at, "backreferences are not supported");
            } else if (k == 'P' || k == '<') {
                if (k == 'P') ++i_;
                if (peek() != '<') error(i_, "expected '<' after (?P");
                ++i_;
                while (!eof() && peek() != '>') {
                    char n = peek();
                    if (!(std::isalnum(static_cast<unsigned char>(n)) || n == '_')) {
                        error(i_, "invalid group name");
                    }
                    ++i_;
                }
                if (eof()) error(at, "unterminated group name");
                ++i_;
            } else {
                // Inline flags: (?is) for the rest of the group, (?i:...) scoped.
                bool on = true;
                Flags set = flags;
                while (!eof() && peek() != ')' && peek() != ':') {
                    char f = peek();
                    if (f == '-') {
                        on = false;
                    } else if (f == 'i') {
                        set.icase = on;
                    } else if (f == 's') {
                        set.dot_all = on;
                    } else if (f == 'm' || f == 'u' || f == 'U') {
                        // Multi-line anchors never matter for whole-text matching; u is the default.
                    } else {
                        error(i_, fmt::format("unsupported group flag '{}'", f));
                    }
                    ++i_;
                }
                if (eof()) error(at, "unterminated group");
                if (peek() == ')') {
                    ++i_;
                    flags = set;
                    return std::nullopt;
                }
                ++i_;
                inner = set;
            }
        }
        if (++depth_ > kMaxGrammarNesting) error(at, fmt::format("groups nested too deeply (more than {})", kMaxGrammarNesting));
        Ast body = parse_alt(inner);
        --depth_;
        if (peek() != ')') error(at, "unterminated group");
        ++i_;
        if (body.kind != Ast::Kind::Concat) {
            Ast wrap;
            wrap.kind = Ast::Kind::Concat;
            wrap.pos = at;
            wrap.kids.push_back(std::move(body));
            return wrap;
        }
        return body;
    }

    std::uint32_t parse_hex(std::size_t digits, std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            if (eof() || !std::isxdigit(static_cast<unsigned char>(peek()))) error(at, "invalid hex escape");
            char h = peek();
            v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                       ? h - '0'
                                                       : (std::tolower(h) - 'a' + 10));
            ++i_;
        }
        return v;
    }

    std::uint32_t parse_braced_hex(std::size_t at) {
        ++i_;  // '{'
        std::uint32_t v = 0;
        std::size_t n = 0;
        while (!eof() && peek() != '}') {
            if (!std::isxdigit(static_cast<unsigned char>(peek())) || ++n > 6) error(at, "invalid hex escape");
            char h = peek();
            v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                       ? h - '0'
                                                       : (std::tolower(h) - 'a' + 10));
            ++i_;
        }
        if (eof() || n == 0) error(at, "invalid hex escape");
        ++i_;
        if (v > 0x10FFFF) error(at, "code point out of range");
        return v;
    }

    // An escape inside or outside a class: a class of characters, or an anchor
    // (outside classes only).
    struct Escape {
        CharRanges chars;
        std::optional<Ast::Kind> anchor;
    };

    Escape parse_escape(bool in_class) {
        std::size_t at = i_;
        ++i_;  // backslash
        if (eof()) error(at, "trailing backslash");
        char e = peek();
        auto one = [](char32_t c) { return Escape{{{c, c}}, std::nullopt}; };
        switch (e) {
            case 'd': ++i_; return {digit_class(), std::nullopt};
            case 'D': ++i_; return {complement(digit_class()), std::nullopt};
            case 'w': ++i_; return {word_class(), std::nullopt};
            case 'W': ++i_; return {complement(word_class()), std::nullopt};
            case 's': ++i_; return {space_class(), std::nullopt};
            case 'S': ++i_; return {complement(space_class()), std::nullopt};
            case 'n': ++i_; return one('\n');
            case 'r': ++i_; return one('\r');
            case 't': ++i_; return one('\t');
            case 'f': ++i_; return one('\f');
            case 'v': ++i_; return one('\v');
            case 'a': ++i_; return one('\a');
            case 'e': ++i_; return one(0x1B);
            case '0': ++i_; return one(0);
            case 'x': {
                ++i_;
                if (peek() == '{') return one(parse_braced_hex(at));
                return one(parse_hex(2, at));
            }
            case 'u': {
                ++i_;
                if (peek() == '{') return one(parse_braced_hex(at));
                std::uint32_t v = parse_hex(4, at);
                // A surrogate pair written as two escapes stands for one character.
                if (v >= 0xD800 && v <= 0xDBFF && i_ + 1 < p_.size() && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
                    std::size_t save = i_;
                    i_ += 2;
                    std::uint32_t low = parse_hex(4, at);
                    if (low >= 0xDC00 && low <= 0xDFFF) return one(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
                    i_ = save;
                }
                if (v >= 0xD800 && v <= 0xDFFF) error(at, "lone surrogate escape");
                return one(v);
            }
            case 'b':
                if (in_class) {
                    ++i_;
                    return one('\b');
                }
                error(at, "word boundaries are not supported");
            case 'B':
                error(at, "word boundaries are not supported");
            case 'A':
                if (in_class) error(at, "anchor inside a class");
                ++i_;
                return {{}, Ast::Kind::Start};
            case 'z':
            case 'Z':
                if (in_class) error(at, "anchor inside a class");
                ++i_;
                return {{}, Ast::Kind::End};
            case 'p':
            case 'P':
                error(at, "Unicode property classes are not supported");
            default:
                break;
        }
        if (e >= '1' && e <= '9') error(at, "backreferences are not supported");
        if (std::isalnum(static_cast<unsigned char>(e))) error(at, fmt::format("unknown escape '\\{}'", e));
        char32_t cp = next_char();
        return one(cp);
    }

    std::optional<Ast> parse_escape_atom(Flags& flags) {
        std::size_t at = i_;
        Escape e = parse_escape(false);
        if (e.anchor) {
            Ast a;
            a.kind = *e.anchor;
            a.pos = at;
            return a;
        }
        return chars(std::move(e.chars), flags, at);
    }

    Ast parse_class(const Flags& flags) {
        std::size_t at = i_;
        ++i_;
        bool negated = false;
        if (peek() == '^') {
            negated = true;
            ++i_;
        }
        CharRanges r;
        bool first = true;
        for (;;) {
            if (eof()) error(at, "unterminated character class");
            if (peek() == ']' && !first) {
                ++i_;
                break;
            }
            if (peek() == ']' && first && ecma_) {
                ++i_;  // [] matches nothing, [^] anything
                break;
            }
            first = false;
            std::size_t item_at = i_;
            CharRanges lo_set;
            bool single = true;
            char32_t lo = 0;
            if (peek() == '\\') {
                Escape e = parse_escape(true);
                lo_set = std::move(e.chars);
                single = lo_set.size() == 1 && lo_set[0].first == lo_set[0].second;
                if (single) lo = lo_set[0].first;
            } else {
                lo = next_char();
                lo_set = {{lo, lo}};
            }
            if (peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                if (!single) error(item_at, "invalid class range");
                ++i_;
                char32_t hi;
                if (peek() == '\\') {
                    Escape e = parse_escape(true);
                    if (e.chars.size() != 1 || e.chars[0].first != e.chars[0].second) {
                        error(item_at, "invalid class range");
                    }
                    hi = e.chars[0].first;
                } else {
                    hi = next_char();
                }
                if (hi < lo) error(item_at, "class range out of order");
                r.push_back({lo, hi});
            } else {
                r.insert(r.end(), lo_set.begin(), lo_set.end());
            }
        }
        normalize(r);
        if (flags.icase) add_case_variants(r);
        if (negated) r = complement(r);
        Ast a;
        a.kind = Ast::Kind::Chars;
        a.chars = std::move(r);
        a.pos = at;
        return a;
    }

    std::string_view p_;
    bool ecma_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

// Appends the items of nested concatenations (groups) to `out`.
void flatten(Ast& a, std::vector<Ast*>& out) {
    if (a.kind == Ast::Kind::Concat) {
        for (Ast& k : a.kids) flatten(k, out);
    } else {
        out.push_back(&a);
    }
}

class Compiler {
public:
    Compiler(ExprBuilder& b, bool json) : b_(b), json_(json) {}

    ExprId compile(const Ast& a) {
        switch (a.kind) {
            case Ast::Kind::Chars:
                return json_ ? json_string_chars(b_, a.chars) : utf8_chars(b_, a.chars);
            case Ast::Kind::Concat: {
                std::vector<ExprId> parts;
                for (const Ast& k : a.kids) parts.push_back(compile(k));
                return b_.concat(parts);
            }
            case Ast::Kind::Alt: {
                std::vector<ExprId> parts;
                for (const Ast& k : a.kids) parts.push_back(compile(k));
                return b_.alt(std::move(parts));
            }
            case Ast::Kind::Repeat:
                return b_.repeat(compile(a.kids[0]), a.min, a.max);
            case Ast::Kind::Start:
            case Ast::Kind::End:
                throw RegexError(a.pos, "anchors (^, $) are only supported at the start and end of a pattern");
        }
        return kNothing;
    }

private:
    ExprBuilder& b_;
    bool json_;
};

}  // namespace

ExprId utf8_chars(ExprBuilder& b, const CharRanges& ranges) {
    std::vector<ExprId> parts;
    for (auto [lo, hi] : ranges) parts.push_back(utf8_range(b, lo, hi));
    return b.alt(std::move(parts));
}

ExprId json_string_chars(ExprBuilder& b, const CharRanges& ranges) {
    std::vector<ExprId> parts;
    CharRanges plain;
    auto special = [](char32_t c) { return c < 0x20 || c == '"' || c == '\\'; };
    for (auto [lo, hi] : ranges) {
        char32_t c = lo;
        while (c <= hi) {
            if (special(c)) {
                std::string esc;
                switch (c) {
                    case '"': esc = "\\\""; break;
                    case '\\': esc = "\\\\"; break;
                    case '\b': esc = "\\b"; break;
                    case '\f': esc = "\\f"; break;
                    case '\n': esc = "\\n"; break;
                    case '\r': esc = "\\r"; break;
                    case '\t': esc = "\\t"; break;
                    default: esc = fmt::format("\\u{:04x}", static_cast<unsigned>(c)); break;
                }
                parts.push_back(b.literal(esc));
                ++c;
                continue;
            }
            char32_t end = c;
            while (end < hi && !special(end + 1)) ++end;
            plain.push_back({c, end});
            if (end == 0x10FFFF) break;
            c = end + 1;
        }
    }
    parts.push_back(utf8_chars(b, plain));
    return b.alt(std::move(parts));
}

ExprId compile_regex(ExprBuilder& b, std::string_view pattern, const RegexOptions& options) {
    Parser parser(pattern, options.json_string);
    Ast root = parser.parse({options.case_insensitive, options.dot_all});
    Compiler compiler(b, options.json_string);

    std::vector<Ast*> branches;
    if (root.kind == Ast::Kind::Alt) {
        for (Ast& k : root.kids) branches.push_back(&k);
    } else {
        branches.push_back(&root);
    }
    ExprId any_char = kNothing;
    if (options.json_string) {
        const ExprId one = options.json_padding_char != kNothing ? options.json_padding_char
                                                                  : json_string_chars(b, CharRanges{{0, 0x10FFFF}});
        any_char = b.repeat(one, 0, kUnbounded);
    }
    std::vector<ExprId> alternatives;
    for (Ast* branch : branches) {
        std::vector<Ast*> items;
        flatten(*branch, items);
        bool anchored_start = false, anchored_end = false;
        std::size_t lo = 0, hi = items.size();
        while (lo < hi && items[lo]->kind == Ast::Kind::Start) anchored_start = true, ++lo;
        while (hi > lo && items[hi - 1]->kind == Ast::Kind::End) anchored_end = true, --hi;
        std::vector<ExprId> parts;
        if (options.json_string && !anchored_start) parts.push_back(any_char);
        for (std::size_t k = lo; k < hi; ++k) parts.push_back(compiler.compile(*items[k]));
        if (options.json_string && !anchored_end) parts.push_back(any_char);
        alternatives.push_back(b.concat(parts));
    }
    return b.alt(std::move(alternatives));
}

}  // namespace constraint::detail
