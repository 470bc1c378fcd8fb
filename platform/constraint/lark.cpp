// Lark grammars: rules (lowercase names) over terminals (uppercase names,
// quoted literals, /regex/ items), with |, grouping, [], ?, *, +, ~ n..m,
// %ignore, %import common.NAME, @name for a sibling grammar entry and <text>
// for the model's special token of that text.

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/constraint/grammar.hpp"
#include "platform/constraint/regex.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace constraint::detail {

namespace {

struct Loc {
    std::size_t line = 1, column = 1;
};

[[noreturn]] void error_at(Loc loc, const std::string& what) {
    base::fail("Lark grammar error at line {}, column {}: {}", loc.line, loc.column, what);
}

enum class Tok { Name, String, Regexp, Special, Ref, Number, Directive, Punct, Newline, End };

struct Token {
    Tok kind;
    std::string text;   // name, decoded literal, regex body, special text, punctuation
    std::string flags;  // literal and regex flags
    Loc loc;
};

class Tokenizer {
public:
    explicit Tokenizer(std::string_view src) : s_(src) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        int depth = 0;
        while (true) {
            skip_space(depth > 0);
            Loc loc = loc_;
            if (i_ >= s_.size()) break;
            char c = s_[i_];
            if (c == '\n') {
                advance(1);
                if (out.empty() || out.back().kind != Tok::Newline) out.push_back({Tok::Newline, "", "", loc});
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t start = i_;
                while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) advance(1);
                out.push_back({Tok::Name, std::string(s_.substr(start, i_ - start)), "", loc});
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c)) ||
                (c == '-' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) &&
                 !out.empty() && out.back().text == ".")) {
                std::size_t start = i_;
                advance(1);
                while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) advance(1);
                out.push_back({Tok::Number, std::string(s_.substr(start, i_ - start)), "", loc});
                continue;
            }
            switch (c) {
                case '"':
                    out.push_back(string_literal(loc));
                    continue;
                case '/':
                    out.push_back(regexp(loc));
                    continue;
                case '<':
                    out.push_back(special(loc));
                    continue;
                case '@': {
                    advance(1);
                    std::size_t start = i_;
                    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) advance(1);
                    if (start == i_) error_at(loc, "expected a grammar name after '@'");
                    out.push_back({Tok::Ref, std::string(s_.substr(start, i_ - start)), "", loc});
                    continue;
                }
                case '%': {
                    advance(1);
                    std::size_t start = i_;
                    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) advance(1);
                    out.push_back({Tok::Directive, std::string(s_.substr(start, i_ - start)), "", loc});
                    continue;
                }
                default:
                    break;
            }
            if (s_.substr(i_, 2) == ".." || s_.substr(i_, 2) == "->") {
                out.push_back({Tok::Punct, std::string(s_.substr(i_, 2)), "", loc});
                advance(2);
                continue;
            }
            if (std::string_view(":|()[]?*+~.,{}!").find(c) != std::string_view::npos) {
                if (c == '(' || c == '[') ++depth;
                if ((c == ')' || c == ']') && depth > 0) --depth;
                out.push_back({Tok::Punct, std::string(1, c), "", loc});
                advance(1);
                continue;
            }
            error_at(loc, fmt::format("unexpected character '{}'", c));
        }
        out.push_back({Tok::Newline, "", "", loc_});
        out.push_back({Tok::End, "", "", loc_});
        return out;
    }

private:
    void advance(std::size_t n) {
        for (std::size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
            if (s_[i_] == '\n') {
                ++loc_.line;
                loc_.column = 1;
            } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
                ++loc_.column;
            }
        }
    }

    void skip_space(bool newlines_too) {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || (newlines_too && c == '\n')) {
                advance(1);
            } else if (s_.substr(i_, 2) == "//") {
                while (i_ < s_.size() && s_[i_] != '\n') advance(1);
            } else {
                break;
            }
        }
    }

    std::string flags() {
        std::string f;
        while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) {
            f.push_back(s_[i_]);
            advance(1);
        }
        return f;
    }

    Token string_literal(Loc loc) {
        advance(1);
        std::string text;
        while (true) {
            if (i_ >= s_.size() || s_[i_] == '\n') error_at(loc, "unterminated string");
            char c = s_[i_];
            if (c == '"') {
                advance(1);
                break;
            }
            if (c != '\\') {
                text.push_back(c);
                advance(1);
                continue;
            }
            if (i_ + 1 >= s_.size()) error_at(loc, "unterminated string");
            char e = s_[i_ + 1];
            advance(2);
            switch (e) {
                case 'n': text.push_back('\n'); break;
                case 't': text.push_back('\t'); break;
                case 'r': text.push_back('\r'); break;
                case 'f': text.push_back('\f'); break;
                case 'v': text.push_back('\v'); break;
                case 'b': text.push_back('\b'); break;
                case '0': text.push_back('\0'); break;
                case '\\': text.push_back('\\'); break;
                case '"': text.push_back('"'); break;
                case '\'': text.push_back('\''); break;
                case 'x':
                case 'u':
                case 'U': {
                    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (i_ + digits > s_.size()) error_at(loc, "invalid escape in string");
                    std::uint32_t v = 0;
                    for (std::size_t k = 0; k < digits; ++k) {
                        char h = s_[i_];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) error_at(loc, "invalid escape in string");
                        v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : std::tolower(h) - 'a' + 10);
                        advance(1);
                    }
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) error_at(loc, "invalid escape in string");
                    base::utf8::append(text, v);
                    break;
                }
                default:
                    // Unknown escapes keep their backslash, as in Python.
                    text.push_back('\\');
                    text.push_back(e);
                    break;
            }
        }
        return {Tok::String, text, flags(), loc};
    }

    Token regexp(Loc loc) {
        advance(1);
        std::string body;
        while (true) {
            if (i_ >= s_.size() || s_[i_] == '\n') error_at(loc, "unterminated regular expression");
            char c = s_[i_];
            if (c == '/') {
                advance(1);
                break;
            }
            if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                body.push_back('/');
                advance(2);
                continue;
            }
            if (c == '\\' && i_ + 1 < s_.size()) {
                body.push_back(c);
                body.push_back(s_[i_ + 1]);
                advance(2);
                continue;
            }
            body.push_back(c);
            advance(1);
        }
        if (body.empty()) error_at(loc, "empty regular expression");
        return {Tok::Regexp, body, flags(), loc};
    }

    Token special(Loc loc) {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '>' && s_[i_] != '\n' && s_[i_] != ' ') advance(1);
        if (i_ >= s_.size() || s_[i_] != '>') error_at(loc, "unterminated special token (expected '>')");
        advance(1);
        return {Tok::Special, std::string(s_.substr(start, i_ - start)), "", loc};
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Loc loc_;
};

struct Node {
    enum class Kind { Alt, Seq, Literal, Regexp, Range, Name, Special, Ref, Repeat };
    Node(Kind k, Loc l, std::string t = {}, std::string f = {}, std::string t2 = {}, std::vector<Node> children = {})
        : kind(k), loc(l), text(std::move(t)), flags(std::move(f)), text2(std::move(t2)), kids(std::move(children)) {}
    Kind kind;
    Loc loc;
    std::string text, flags, text2;  // Range: text..text2
    std::vector<Node> kids;
    std::uint32_t min = 0, max = 0;
};

struct Definition {
    Node body;
    Loc loc;
    bool terminal;
    const std::map<std::string, Definition>* scope;  // where its names resolve
};

bool is_terminal_name(std::string_view name) {
    for (char c : name) {
        if (c == '_') continue;
        return std::isupper(static_cast<unsigned char>(c));
    }
    return false;
}

class Parser {
public:
    explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

    struct Result {
        std::map<std::string, Definition> defs;
        std::vector<Node> ignores;
        std::vector<std::pair<std::string, Token>> imports;  // (name in common, alias token)
    };

    Result parse(const std::map<std::string, Definition>* scope) {
        Result r;
        while (peek().kind != Tok::End) {
            if (peek().kind == Tok::Newline) {
                ++p_;
                continue;
            }
            if (peek().kind == Tok::Directive) {
                directive(r);
                continue;
            }
            definition(r, scope);
        }
        return r;
    }

private:
    const Token& peek(std::size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    bool punct(const char* p, std::size_t k = 0) const {
        return peek(k).kind == Tok::Punct && peek(k).text == p;
    }
    void expect(const char* p) {
        if (!punct(p)) error_at(peek().loc, fmt::format("expected '{}'", p));
        ++p_;
    }
    void end_of_line() {
        if (peek().kind != Tok::Newline) error_at(peek().loc, "unexpected item; expected the end of the line");
        ++p_;
    }

    void definition(Result& r, const std::map<std::string, Definition>* scope) {
        while (punct("?") || punct("!")) ++p_;  // tree-shaping modifiers change nothing here
        if (peek().kind != Tok::Name) error_at(peek().loc, "expected a rule or terminal name");
        Token name = peek();
        ++p_;
        if (punct("{")) error_at(peek().loc, "rule templates are not supported");
        if (punct(".")) {
            ++p_;
            if (peek().kind != Tok::Number) error_at(peek().loc, "expected a priority number after '.'");
            ++p_;
        }
        expect(":");
        Node body = expansions();
        end_of_line();
        const bool terminal = is_terminal_name(name.text);
        auto [it, inserted] = r.defs.try_emplace(name.text, Definition{std::move(body), name.loc, terminal, scope});
        if (!inserted) error_at(name.loc, fmt::format("{} is defined twice", name.text));
    }

    void directive(Result& r) {
        Token d = peek();
        ++p_;
        if (d.text == "ignore") {
            r.ignores.push_back(expansions());
            end_of_line();
        } else if (d.text == "import") {
            if (peek().kind != Tok::Name) error_at(peek().loc, "expected a module name after %import");
            Token module = peek();
            ++p_;
            if (module.text != "common") error_at(module.loc, fmt::format("unknown module '{}': only common can be imported", module.text));
            if (punct(".")) {
                ++p_;
                if (peek().kind != Tok::Name) error_at(peek().loc, "expected a name to import");
                Token name = peek();
                ++p_;
                Token alias = name;
                if (punct("->")) {
                    ++p_;
                    if (peek().kind != Tok::Name) error_at(peek().loc, "expected a name after '->'");
                    alias = peek();
                    ++p_;
                }
                r.imports.push_back({name.text, alias});
            } else if (punct("(")) {
                ++p_;
                while (!punct(")")) {
                    if (peek().kind != Tok::Name) error_at(peek().loc, "expected a name to import");
                    r.imports.push_back({peek().text, peek()});
                    ++p_;
                    if (punct(",")) ++p_;
                }
                ++p_;
            } else {
                error_at(peek().loc, "expected '.' or '(' after the module name");
            }
            end_of_line();
        } else {
            error_at(d.loc, fmt::format("unsupported directive %{}", d.text));
        }
    }

    // Alternatives; a '|' may start a new line.
    Node expansions() {
        Loc loc = peek().loc;
        std::vector<Node> alts;
        alts.push_back(alias());
        for (;;) {
            std::size_t k = 0;
            while (peek(k).kind == Tok::Newline) ++k;
            if (!punct("|", k)) break;
            p_ += k + 1;
            alts.push_back(alias());
        }
        if (alts.size() == 1) return std::move(alts[0]);
        return Node{Node::Kind::Alt, loc, "", "", "", std::move(alts)};
    }

    Node alias() {
        Node seq = expansion();
        if (punct("->")) {
            ++p_;
            if (peek().kind != Tok::Name) error_at(peek().loc, "expected a name after '->'");
            ++p_;  // tree aliases change nothing here
        }
        return seq;
    }

    Node expansion() {
        Node seq{Node::Kind::Seq, peek().loc};
        while (true) {
            const Token& t = peek();
            const bool item = t.kind == Tok::Name || t.kind == Tok::String || t.kind == Tok::Regexp ||
                              t.kind == Tok::Special || t.kind == Tok::Ref || punct("(") || punct("[");
            if (!item) break;
            seq.kids.push_back(expr());
        }
        if (seq.kids.size() == 1) return std::move(seq.kids[0]);
        return seq;
    }

    Node expr() {
        Node a = atom();
        for (int chain = 0;; ++chain) {
            Loc loc = peek().loc;
            if (chain >= kMaxQuantifierChain && (punct("?") || punct("*") || punct("+") || punct("~")))
                error_at(loc, fmt::format("quantifiers nested too deeply (more than {} on one item)", kMaxQuantifierChain));
            std::uint32_t min = 0, max = 0;
            if (punct("?")) {
                max = 1;
                ++p_;
            } else if (punct("*")) {
                max = kUnbounded;
                ++p_;
            } else if (punct("+")) {
                min = 1, max = kUnbounded;
                ++p_;
            } else if (punct("~")) {
                ++p_;
                min = max = number();
                if (punct("..")) {
                    ++p_;
                    max = number();
                }
                if (max < min) error_at(loc, "repetition range with its maximum below its minimum");
            } else {
                return a;
            }
            Node r{Node::Kind::Repeat, loc};
            r.min = min;
            r.max = max;
            r.kids.push_back(std::move(a));
            a = std::move(r);
        }
    }

    std::uint32_t number() {
        if (peek().kind != Tok::Number) error_at(peek().loc, "expected a number");
        const std::string& text = peek().text;
        if (text.size() > 6 || text[0] == '-') error_at(peek().loc, "repetition count out of range");
        ++p_;
        return static_cast<std::uint32_t>(std::stoul(text));
    }

    Node atom() {
        const Token t = peek();
        ++p_;
        switch (t.kind) {
            case Tok::Name:
                if (punct("{")) error_at(peek().loc, "rule templates are not supported");
                return Node{Node::Kind::Name, t.loc, t.text};
            case Tok::String:
                if (punct("..")) {
                    ++p_;
                    if (peek().kind != Tok::String) error_at(peek().loc, "expected a string after '..'");
                    Node r{Node::Kind::Range, t.loc, t.text, "", peek().text};
                    ++p_;
                    return r;
                }
                return Node{Node::Kind::Literal, t.loc, t.text, t.flags};
            case Tok::Regexp:
                return Node{Node::Kind::Regexp, t.loc, t.text, t.flags};
            case Tok::Special:
                return Node{Node::Kind::Special, t.loc, t.text};
            case Tok::Ref:
                return Node{Node::Kind::Ref, t.loc, t.text};
            default:
                break;
        }
        if (t.kind == Tok::Punct && (t.text == "(" || t.text == "[")) {
            const bool optional = t.text == "[";
            if (++depth_ > kMaxGrammarNesting)
                error_at(t.loc, fmt::format("groups nested too deeply (more than {})", kMaxGrammarNesting));
            Node inner = expansions();
            --depth_;
            while (peek().kind == Tok::Newline) ++p_;
            expect(optional ? "]" : ")");
            if (!optional) return inner;
            Node r{Node::Kind::Repeat, t.loc};
            r.min = 0;
            r.max = 1;
            r.kids.push_back(std::move(inner));
            return r;
        }
        error_at(t.loc, "expected an item");
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
    int depth_ = 0;
};

constexpr std::string_view kCommon = R"(
DIGIT: "0".."9"
HEXDIGIT: "a".."f"|"A".."F"|DIGIT
INT: DIGIT+
SIGNED_INT: ["+"|"-"] INT
DECIMAL: INT "." INT? | "." INT
_EXP: ("e"|"E") SIGNED_INT
FLOAT: INT _EXP | DECIMAL _EXP?
SIGNED_FLOAT: ["+"|"-"] FLOAT
NUMBER: FLOAT | INT
SIGNED_NUMBER: ["+"|"-"] NUMBER
ESCAPED_STRING: /"(?:[^"\\\n]|\\[^\n])*"/
LCASE_LETTER: "a".."z"
UCASE_LETTER: "A".."Z"
LETTER: UCASE_LETTER | LCASE_LETTER
WORD: LETTER+
CNAME: ("_"|LETTER) ("_"|LETTER|DIGIT)*
WS_INLINE: (" "|/\t/)+
WS: /[ \t\f\r\n]/+
CR: /\r/
LF: /\n/
NEWLINE: (CR? LF)+
SH_COMMENT: /#[^\n]*/
CPP_COMMENT: /\/\/[^\n]*/
C_COMMENT: /\/\*(?:[^*]|\*+[^*\/])*\*+\//
SQL_COMMENT: /--[^\n]*/
)";

const std::map<std::string, Definition>& common_definitions() {
    // Built once and kept for the life of the process.
    static const std::map<std::string, Definition>* defs = [] {
        auto* m = new std::map<std::string, Definition>(Parser(Tokenizer(kCommon).run()).parse(nullptr).defs);
        for (auto& [name, def] : *m) def.scope = m;
        return m;
    }();
    return *defs;
}

class Compiler {
public:
    Compiler(GrammarBuilder& g, std::uint32_t cls, const TokenEnvironment& env, const EntryResolver& resolve)
        : g_(g), cls_(cls), env_(env), resolve_(resolve) {}

    void run(std::string_view text, Symbol start) {
        Parser parser(Tokenizer(text).run());
        Parser::Result r = parser.parse(&defs_);
        defs_ = std::move(r.defs);
        for (auto& [name, def] : defs_) def.scope = &defs_;
        for (const auto& [name, alias] : r.imports) {
            const auto& common = common_definitions();
            auto it = common.find(name);
            if (it == common.end()) error_at(alias.loc, fmt::format("common has no terminal {}", name));
            Definition def = it->second;
            def.scope = &common;
            if (!defs_.try_emplace(alias.text, std::move(def)).second) {
                error_at(alias.loc, fmt::format("{} is defined twice", alias.text));
            }
        }
        auto found = defs_.find("start");
        if (found == defs_.end()) base::fail("Lark grammar error: the grammar has no start rule");
        if (found->second.terminal) error_at(found->second.loc, "start must be a rule");
        rule_symbols_["start"] = start;
        define_rule("start", start);
        for (const Node& ignore : r.ignores) {
            const ExprId expr = terminal_expr(ignore, defs_);
            const Symbol t = g_.terminal(expr, describe(ignore));
            g_.class_ignore[cls_].push_back(symbol_index(t));
        }
        // Rules referenced but defined only now, in order of first use.
        while (!pending_.empty()) {
            auto [name, sym] = pending_.back();
            pending_.pop_back();
            define_rule(name, sym);
        }
    }

private:
    static std::string describe(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Literal: return fmt::format("\"{}\"", n.text);
            case Node::Kind::Regexp: return fmt::format("/{}/", n.text);
            case Node::Kind::Name: return n.text;
            default: return "terminal";
        }
    }

    void define_rule(const std::string& name, Symbol sym) {
        const Definition& def = defs_.at(name);
        if (def.body.kind == Node::Kind::Alt) {
            for (const Node& alt : def.body.kids) g_.rule(sym, sequence(alt));
        } else {
            g_.rule(sym, sequence(def.body));
        }
    }

    std::vector<Symbol> sequence(const Node& n) {
        if (n.kind == Node::Kind::Seq) {
            std::vector<Symbol> out;
            for (const Node& k : n.kids) out.push_back(symbol(k));
            return out;
        }
        return {symbol(n)};
    }

    Symbol rule_symbol(const std::string& name, Loc loc) {
        auto it = rule_symbols_.find(name);
        if (it != rule_symbols_.end()) return it->second;
        auto def = defs_.find(name);
        if (def == defs_.end()) error_at(loc, fmt::format("undefined rule {}", name));
        const Symbol sym = g_.nonterminal(name, cls_);
        rule_symbols_.emplace(name, sym);
        pending_.push_back({name, sym});
        return sym;
    }

    Symbol symbol(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Name:
                if (!is_terminal_name(n.text)) return rule_symbol(n.text, n.loc);
                return g_.terminal(terminal_expr(n, defs_), n.text);
            case Node::Kind::Literal:
            case Node::Kind::Regexp:
            case Node::Kind::Range:
                return g_.terminal(terminal_expr(n, defs_), describe(n));
            case Node::Kind::Special: {
                if (auto id = env_.special_token(n.text)) {
                    return g_.terminal(g_.exprs.literal(env_.token_bytes(*id)), n.text, true);
                }
                if (env_.token_with_bytes(n.text)) {
                    // A token added to the vocabulary without the special mark: its text.
                    return g_.terminal(g_.exprs.literal(n.text), n.text);
                }
                error_at(n.loc, fmt::format("the vocabulary has no special token {}", n.text));
            }
            case Node::Kind::Ref:
                try {
                    return resolve_(n.text);
                } catch (const base::Error& e) {
                    error_at(n.loc, e.what());
                }
            case Node::Kind::Alt: {
                const Symbol sym = g_.nonterminal("group", cls_);
                for (const Node& alt : n.kids) g_.rule(sym, sequence(alt));
                return sym;
            }
            case Node::Kind::Seq:
                return g_.sequence(sequence(n), cls_);
            case Node::Kind::Repeat: {
                const Symbol item = symbol(n.kids[0]);
                if (n.min == 0 && n.max == 1) return g_.optional(item, cls_);
                if (n.min == 0 && n.max == kUnbounded) return g_.star(item, cls_);
                if (n.min == 1 && n.max == kUnbounded) return g_.plus(item, cls_);
                // item ~ min..max: min copies, then up to (max - min) optional ones.
                std::vector<Symbol> parts(n.min, item);
                Symbol tail = 0;
                bool have_tail = false;
                for (std::uint32_t k = n.min; k < n.max; ++k) {
                    const Symbol opt = g_.nonterminal("repeat", cls_);
                    g_.rule(opt, {});
                    if (have_tail) {
                        g_.rule(opt, {item, tail});
                    } else {
                        g_.rule(opt, {item});
                    }
                    tail = opt;
                    have_tail = true;
                }
                if (have_tail) parts.push_back(tail);
                return g_.sequence(std::move(parts), cls_);
            }
        }
        error_at(n.loc, "unexpected item");
    }

    ExprId terminal_expr(const Node& n, const std::map<std::string, Definition>& scope) {
        switch (n.kind) {
            case Node::Kind::Literal: {
                for (char f : n.flags) {
                    if (f != 'i') error_at(n.loc, fmt::format("unknown string flag '{}'", f));
                }
                if (n.text.empty()) error_at(n.loc, "empty string");
                if (n.flags.empty()) return g_.exprs.literal(n.text);
                RegexOptions o;
                o.case_insensitive = true;
                std::string escaped;
                for (char c : n.text) {
                    if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) escaped.push_back('\\');
                    escaped.push_back(c);
                }
                return compile_regex(g_.exprs, escaped, o);
            }
            case Node::Kind::Regexp: {
                RegexOptions o;
                for (char f : n.flags) {
                    if (f == 'i') {
                        o.case_insensitive = true;
                    } else if (f == 's') {
                        o.dot_all = true;
                    } else if (f != 'm' && f != 'u') {
                        error_at(n.loc, fmt::format("unsupported regular expression flag '{}'", f));
                    }
                }
                try {
                    return compile_regex(g_.exprs, n.text, o);
                } catch (const RegexError& e) {
                    Loc at = n.loc;
                    at.column += 1 + e.position;
                    error_at(at, "in regular expression: " + e.detail);
                }
            }
            case Node::Kind::Range: {
                std::size_t a = 0, b = 0;
                auto lo = base::utf8::decode(n.text, a);
                auto hi = base::utf8::decode(n.text2, b);
                if (!lo || !hi || a != n.text.size() || b != n.text2.size()) {
                    error_at(n.loc, "a range needs single characters");
                }
                if (*hi < *lo) error_at(n.loc, "range out of order");
                return utf8_range(g_.exprs, *lo, *hi);
            }
            case Node::Kind::Name: {
                if (!is_terminal_name(n.text)) error_at(n.loc, fmt::format("terminals cannot refer to rule {}", n.text));
                auto it = scope.find(n.text);
                if (it == scope.end()) error_at(n.loc, fmt::format("undefined terminal {}", n.text));
                const Definition& def = it->second;
                const std::string key = fmt::format("{}:{}", static_cast<const void*>(def.scope), n.text);
                if (auto done = terminal_exprs_.find(key); done != terminal_exprs_.end()) return done->second;
                if (!in_progress_.insert(key).second) {
                    error_at(n.loc, fmt::format("terminal {} is defined in terms of itself", n.text));
                }
                const ExprId expr = terminal_expr(def.body, *def.scope);
                in_progress_.erase(key);
                terminal_exprs_[key] = expr;
                return expr;
            }
            case Node::Kind::Alt: {
                std::vector<ExprId> parts;
                for (const Node& k : n.kids) parts.push_back(terminal_expr(k, scope));
                return g_.exprs.alt(std::move(parts));
            }
            case Node::Kind::Seq: {
                std::vector<ExprId> parts;
                for (const Node& k : n.kids) parts.push_back(terminal_expr(k, scope));
                return g_.exprs.concat(parts);
            }
            case Node::Kind::Repeat:
                return g_.exprs.repeat(terminal_expr(n.kids[0], scope), n.min, n.max);
            case Node::Kind::Special:
                error_at(n.loc, "special tokens cannot be part of a terminal");
            case Node::Kind::Ref:
                error_at(n.loc, "grammar references cannot be part of a terminal");
        }
        error_at(n.loc, "unexpected item");
    }

    GrammarBuilder& g_;
    std::uint32_t cls_;
    const TokenEnvironment& env_;
    const EntryResolver& resolve_;
    std::map<std::string, Definition> defs_;
    std::map<std::string, Symbol> rule_symbols_;
    std::vector<std::pair<std::string, Symbol>> pending_;
    std::map<std::string, ExprId> terminal_exprs_;
    std::set<std::string> in_progress_;
};

}  // namespace

void compile_lark(GrammarBuilder& g, std::uint32_t cls, Symbol start, std::string_view text,
                  const TokenEnvironment& env, const EntryResolver& resolve) {
    Compiler(g, cls, env, resolve).run(text, start);
}

}  // namespace constraint::detail
