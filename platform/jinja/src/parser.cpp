#include "platform/jinja/src/parser.hpp"

#include "platform/jinja/error.hpp"
#include "platform/jinja/src/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace jinja::ast {

std::uint32_t Program::intern(std::string_view name) {
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    names.emplace_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
}

namespace {

// Expressions and blocks nest at most this deep; deeper input is refused
// rather than risking the stack.
constexpr int kMaxParseDepth = 200;

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Op, End };

struct Token {
    Tok type = Tok::End;
    std::string text;  // data, name, decoded string, operator
    std::int64_t integer = 0;
    double number = 0;
    int line = 1;
    int column = 1;
};

[[noreturn]] void syntax_error(const std::string& name, int line, int column, std::string detail) {
    throw Error(ErrorKind::Syntax, std::move(detail)).located(name, line, column);
}

bool is_name_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// --- lexer --------------------------------------------------------------------

class Lexer {
public:
    Lexer(std::string_view source, const std::string& name, const ParseOptions& options)
        : name_(name), options_(options) {
        // Every line break reads as "\n", and one final line break is dropped.
        src_.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] == '\r') {
                src_.push_back('\n');
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            } else {
                src_.push_back(source[i]);
            }
        }
        if (!options.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();
    }

    std::vector<Token> run() {
        while (pos_ < src_.size()) {
            std::size_t start = find_tag(pos_);
            std::size_t data_begin = pos_;
            std::size_t data_end = start == std::string::npos ? src_.size() : start;
            if (trim_newline_ && data_begin < data_end && src_[data_begin] == '\n') ++data_begin;
            trim_newline_ = false;
            if (strip_leading_) {
                std::string_view rest = text::strip(std::string_view(src_).substr(data_begin, data_end - data_begin),
                                                    true, false);
                data_begin = data_end - rest.size();
                strip_leading_ = false;
            }
            std::string data = src_.substr(data_begin, data_end - data_begin);
            if (start == std::string::npos) {
                emit_data(std::move(data), data_begin);
                pos_ = src_.size();
                break;
            }
            char kind = src_[start + 1];
            char modifier = start + 2 < src_.size() ? src_[start + 2] : '\0';
            if (modifier == '-') {
                data = std::string(text::strip(data, false, true));
            } else if (modifier != '+' && options_.lstrip_blocks && (kind == '%' || kind == '#')) {
                lstrip_line(data, data_begin);
            }
            emit_data(std::move(data), data_begin);
            seek(start);
            if (kind == '#') {
                comment();
            } else if (kind != '%' || !raw_block()) {
                tag(kind);
            }
        }
        sync(src_.size());
        Token end;
        end.type = Tok::End;
        end.line = line_;
        end.column = column_;
        tokens_.push_back(std::move(end));
        return std::move(tokens_);
    }

private:
    std::size_t find_tag(std::size_t from) const {
        for (std::size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return std::string::npos;
    }

    // Brings the line and column up to source position `to` (never backwards).
    void sync(std::size_t to) {
        for (; counted_ < to; ++counted_) {
            if (src_[counted_] == '\n') {
                ++line_;
                column_ = 1;
            } else if ((static_cast<unsigned char>(src_[counted_]) & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    void lstrip_line(std::string& data, std::size_t data_start) {
        std::size_t newline = data.rfind('\n');
        std::size_t line_begin = newline == std::string::npos ? 0 : newline + 1;
        bool line_starting = newline != std::string::npos || data_start == 0 || src_[data_start - 1] == '\n';
        if (!line_starting) return;
        std::string_view tail = std::string_view(data).substr(line_begin);
        if (!text::strip(tail, true, false).empty()) return;
        data.erase(line_begin);
    }

    void emit_data(std::string data, std::size_t at) {
        if (data.empty()) return;
        sync(at);
        Token t;
        t.type = Tok::Data;
        t.text = std::move(data);
        t.line = line_;
        t.column = column_;
        tokens_.push_back(std::move(t));
    }

    void seek(std::size_t to) {
        sync(to);
        pos_ = to;
    }

    void comment() {
        int line = line_, column = column_;
        std::size_t end = src_.find("#}", pos_ + 2);
        if (end == std::string::npos) syntax_error(name_, line, column, "missing end of comment tag");
        bool strip = end > pos_ + 2 && src_[end - 1] == '-';
        seek(end + 2);
        if (strip) {
            strip_leading_ = true;
        } else {
            trim_newline_ = options_.trim_blocks;
        }
    }

    // `{% raw %}...{% endraw %}`: the inside is text.
    bool raw_block() {
        std::size_t i = pos_ + 2;
        if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
        while (i < src_.size() && is_blank(src_[i])) ++i;
        if (src_.compare(i, 3, "raw") != 0) return false;
        i += 3;
        if (i < src_.size() && is_name_char(static_cast<unsigned char>(src_[i]))) return false;
        while (i < src_.size() && is_blank(src_[i])) ++i;
        bool strip_inside = false;
        if (src_.compare(i, 3, "-%}") == 0) {
            strip_inside = true;
            i += 3;
        } else if (src_.compare(i, 2, "%}") == 0) {
            i += 2;
        } else {
            return false;
        }
        int line = line_, column = column_;
        // Find the closing tag.
        std::size_t search = i;
        while (true) {
            std::size_t open = src_.find("{%", search);
            if (open == std::string::npos) syntax_error(name_, line, column, "missing endraw for a raw block");
            std::size_t j = open + 2;
            bool strip_before = false;
            if (j < src_.size() && (src_[j] == '-' || src_[j] == '+')) strip_before = src_[j++] == '-';
            while (j < src_.size() && is_blank(src_[j])) ++j;
            if (src_.compare(j, 6, "endraw") != 0) {
                search = open + 2;
                continue;
            }
            j += 6;
            while (j < src_.size() && is_blank(src_[j])) ++j;
            bool strip_after = false;
            if (src_.compare(j, 3, "-%}") == 0) {
                strip_after = true;
                j += 3;
            } else if (src_.compare(j, 2, "%}") == 0) {
                j += 2;
            } else {
                search = open + 2;
                continue;
            }
            std::string inside = src_.substr(i, open - i);
            if (strip_inside) inside = std::string(text::strip(inside, true, false));
            if (strip_before) {
                inside = std::string(text::strip(inside, false, true));
            } else if (options_.lstrip_blocks && src_[open + 2] != '+') {
                lstrip_line(inside, i);
            }
            seek(i);
            emit_data(std::move(inside), i);
            seek(j);
            if (strip_after) {
                strip_leading_ = true;
            } else {
                trim_newline_ = options_.trim_blocks;
            }
            return true;
        }
    }

    void tag(char kind) {
        Token begin;
        begin.type = kind == '{' ? Tok::VarBegin : Tok::BlockBegin;
        begin.line = line_;
        begin.column = column_;
        int tag_line = line_, tag_column = column_;
        tokens_.push_back(begin);
        std::size_t i = pos_ + 2;
        if (i < src_.size() && (src_[i] == '-' || (src_[i] == '+' && kind == '%'))) ++i;
        seek(i);
        int depth = 0;
        const char* end2 = kind == '{' ? "}}" : "%}";
        while (true) {
            // White space.
            while (pos_ < src_.size() && is_blank(src_[pos_])) seek(pos_ + 1);
            if (pos_ >= src_.size()) {
                syntax_error(name_, tag_line, tag_column,
                             kind == '{' ? "unexpected end of template, expected '}}'"
                                         : "unexpected end of template, expected '%}'");
            }
            if (depth == 0) {
                bool dash = src_[pos_] == '-' && src_.compare(pos_ + 1, 2, end2) == 0;
                if (dash || src_.compare(pos_, 2, end2) == 0) {
                    Token end;
                    end.type = kind == '{' ? Tok::VarEnd : Tok::BlockEnd;
                    end.line = line_;
                    end.column = column_;
                    tokens_.push_back(std::move(end));
                    seek(pos_ + (dash ? 3 : 2));
                    if (dash) {
                        strip_leading_ = true;
                    } else if (kind == '%') {
                        trim_newline_ = options_.trim_blocks;
                    }
                    return;
                }
            }
            lex_token(depth);
        }
    }

    void lex_token(int& depth) {
        Token t;
        t.line = line_;
        t.column = column_;
        auto c = static_cast<unsigned char>(src_[pos_]);
        if (is_name_start(c)) {
            std::size_t end = pos_;
            while (end < src_.size() && is_name_char(static_cast<unsigned char>(src_[end]))) ++end;
            t.type = Tok::Name;
            t.text = src_.substr(pos_, end - pos_);
            seek(end);
        } else if (is_digit(c)) {
            number(t);
        } else if (c == '\'' || c == '"') {
            string_literal(t);
        } else {
            static const char* two[] = {"//", "**", "==", "!=", ">=", "<="};
            std::string op;
            for (const char* o : two) {
                if (src_.compare(pos_, 2, o) == 0) {
                    op = o;
                    break;
                }
            }
            if (op.empty()) {
                static const std::string_view single = "+-*/%~[](){}<>=.:|,;";
                if (single.find(static_cast<char>(c)) == std::string_view::npos) {
                    syntax_error(name_, line_, column_, fmt::format("unexpected char '{}'", static_cast<char>(c)));
                }
                op = std::string(1, static_cast<char>(c));
            }
            if (op == "(" || op == "[" || op == "{") ++depth;
            if (op == ")" || op == "]" || op == "}") {
                if (depth == 0) syntax_error(name_, line_, column_, fmt::format("unexpected '{}'", op));
                --depth;
            }
            t.type = Tok::Op;
            t.text = op;
            seek(pos_ + op.size());
        }
        tokens_.push_back(std::move(t));
    }

    void number(Token& t) {
        std::size_t i = pos_;
        auto digits_with_underscores = [&](auto valid) {
            std::string out;
            while (i < src_.size()) {
                char ch = src_[i];
                if (valid(ch)) {
                    out.push_back(ch);
                    ++i;
                } else if (ch == '_' && i + 1 < src_.size() && valid(src_[i + 1]) && !out.empty()) {
                    ++i;
                } else {
                    break;
                }
            }
            return out;
        };
        auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
        bool after_dot = !tokens_.empty() && tokens_.back().type == Tok::Op && tokens_.back().text == ".";
        if (src_[i] == '0' && i + 1 < src_.size() && std::string_view("xXoObB").find(src_[i + 1]) != std::string::npos) {
            char base_char = static_cast<char>(src_[i + 1] | 0x20);
            int base = base_char == 'x' ? 16 : (base_char == 'o' ? 8 : 2);
            i += 2;
            std::string digits = digits_with_underscores([base](char ch) {
                if (base == 16) return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                if (base == 8) return ch >= '0' && ch <= '7';
                return ch == '0' || ch == '1';
            });
            if (digits.empty()) syntax_error(name_, line_, column_, "invalid number literal");
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.integer, base);
            if (r.ec != std::errc()) syntax_error(name_, line_, column_, "integer literal too large");
            t.type = Tok::Integer;
            seek(i);
            return;
        }
        std::string whole = digits_with_underscores(dec);
        std::string fraction, exponent;
        bool is_float = false;
        if (!after_dot) {
            std::size_t save = i;
            if (i + 1 < src_.size() && src_[i] == '.' && dec(src_[i + 1])) {
                ++i;
                fraction = digits_with_underscores(dec);
                is_float = true;
            }
            if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
                std::size_t j = i + 1;
                std::string sign;
                if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) sign = src_[j++];
                if (j < src_.size() && dec(src_[j])) {
                    i = j;
                    exponent = sign + digits_with_underscores(dec);
                    is_float = true;
                }
            }
            if (!is_float) i = save;
        }
        if (is_float) {
            std::string literal = whole;
            if (!fraction.empty()) literal += "." + fraction;
            if (!exponent.empty()) literal += "e" + exponent;
            t.type = Tok::Float;
            t.number = std::strtod(literal.c_str(), nullptr);
        } else {
            t.type = Tok::Integer;
            auto r = std::from_chars(whole.data(), whole.data() + whole.size(), t.integer);
            if (r.ec != std::errc()) syntax_error(name_, line_, column_, "integer literal too large");
        }
        seek(i);
    }

    void string_literal(Token& t) {
        char quote = src_[pos_];
        int line = line_, column = column_;
        std::size_t i = pos_ + 1;
        std::string out;
        auto hex_value = [&](std::size_t at, int count) -> std::optional<char32_t> {
            if (at + static_cast<std::size_t>(count) > src_.size()) return std::nullopt;
            char32_t v = 0;
            for (int k = 0; k < count; ++k) {
                char ch = src_[at + static_cast<std::size_t>(k)];
                if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
                v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                                                                : (ch | 0x20) - 'a' + 10);
            }
            return v;
        };
        while (true) {
            if (i >= src_.size()) syntax_error(name_, line, column, "unterminated string");
            char ch = src_[i];
            if (ch == quote) {
                ++i;
                break;
            }
            if (ch != '\\') {
                out.push_back(ch);
                ++i;
                continue;
            }
            if (i + 1 >= src_.size()) syntax_error(name_, line, column, "unterminated string");
            char e = src_[i + 1];
            i += 2;
            switch (e) {
                case '\n': break;
                case '\\': out.push_back('\\'); break;
                case '\'': out.push_back('\''); break;
                case '"': out.push_back('"'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                case 'x':
                case 'u':
                case 'U': {
                    int count = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
                    auto v = hex_value(i, count);
                    if (!v || *v > 0x10FFFF) {
                        syntax_error(name_, line, column, fmt::format("truncated \\{} escape in a string", e));
                    }
                    text::append_utf8(out, *v);
                    i += static_cast<std::size_t>(count);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        char32_t v = static_cast<char32_t>(e - '0');
                        for (int k = 0; k < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++k) {
                            v = v * 8 + static_cast<char32_t>(src_[i++] - '0');
                        }
                        text::append_utf8(out, v);
                    } else {
                        // Unknown escapes keep their backslash, as in Python.
                        out.push_back('\\');
                        out.push_back(e);
                    }
            }
        }
        t.type = Tok::String;
        t.text = std::move(out);
        seek(i);
    }

    std::string src_;
    const std::string& name_;
    const ParseOptions& options_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t counted_ = 0;
    int line_ = 1;
    int column_ = 1;
    bool trim_newline_ = false;
    bool strip_leading_ = false;
};

// --- parser -------------------------------------------------------------------

class Parser {
public:
    Parser(std::vector<Token> tokens, Program& program, const ParseOptions& options)
        : tokens_(std::move(tokens)), program_(program), options_(options) {}

    void run() {
        program_.loop_id = program_.intern("loop");
        program_.caller_id = program_.intern("caller");
        program_.varargs_id = program_.intern("varargs");
        program_.kwargs_id = program_.intern("kwargs");
        program_.body = body({});
        if (peek().type != Tok::End) fail_here("unexpected tag");
    }

private:
    // --- token helpers ---
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    bool is_op(std::string_view op, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.type == Tok::Op && t.text == op;
    }
    bool is_name(std::string_view name, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.type == Tok::Name && t.text == name;
    }
    bool skip_op(std::string_view op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view name) {
        if (!is_name(name)) return false;
        next();
        return true;
    }

    static std::string describe(const Token& t) {
        switch (t.type) {
            case Tok::Data: return "template data";
            case Tok::VarBegin: return "begin of print statement";
            case Tok::VarEnd: return "end of print statement";
            case Tok::BlockBegin: return "begin of statement block";
            case Tok::BlockEnd: return "end of statement block";
            case Tok::End: return "end of template";
            case Tok::String: return "string";
            case Tok::Integer: return "integer";
            case Tok::Float: return "float";
            default: return "'" + t.text + "'";
        }
    }

    [[noreturn]] void fail_at(const Token& t, std::string detail) {
        syntax_error(program_.name, t.line, t.column, std::move(detail));
    }
    [[noreturn]] void fail_here(std::string detail) { fail_at(peek(), std::move(detail)); }

    void expect_op(std::string_view op) {
        if (!skip_op(op)) fail_here(fmt::format("expected '{}', got {}", op, describe(peek())));
    }
    const Token& expect_name() {
        if (peek().type != Tok::Name) fail_here(fmt::format("expected a name, got {}", describe(peek())));
        return next();
    }
    void expect_block_end() {
        if (peek().type != Tok::BlockEnd) {
            fail_here(fmt::format("expected end of statement block, got {}", describe(peek())));
        }
        next();
    }

    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > kMaxParseDepth) p.fail_here("template nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    // --- statements ---

    // Parses statements until a block tag whose name is one of `ends`
    // (left unconsumed, just after its '{%').
    Body body(std::initializer_list<std::string_view> ends) {
        DepthGuard guard(*this);
        Body out;
        while (true) {
            const Token& t = peek();
            if (t.type == Tok::End) {
                if (ends.size() == 0) return out;
                std::string wanted;
                for (auto e : ends) wanted += (wanted.empty() ? "'" : " or '") + std::string(e) + "'";
                std::string open;
                if (!open_.empty()) {
                    open = fmt::format(" to close the '{}' tag on line {}", open_.back().first, open_.back().second);
                }
                fail_at(t, fmt::format("unexpected end of template, expected {}{}", wanted, open));
            }
            if (t.type == Tok::Data) {
                auto* s = program_.make<TextStmt>(t.line);
                s->text = t.text;
                out.push_back(s);
                next();
                continue;
            }
            if (t.type == Tok::VarBegin) {
                next();
                auto* s = program_.make<OutputStmt>(t.line);
                s->expr = tuple_expr(true, {});
                if (peek().type != Tok::VarEnd) {
                    fail_here(fmt::format("expected end of print statement, got {}", describe(peek())));
                }
                next();
                out.push_back(s);
                continue;
            }
            if (t.type == Tok::BlockBegin) {
                const Token& name = peek(1);
                if (name.type == Tok::Name) {
                    for (auto e : ends) {
                        if (name.text == e) {
                            next();  // '{%'; the caller consumes the name
                            return out;
                        }
                    }
                }
                next();
                out.push_back(statement());
                continue;
            }
            fail_at(t, fmt::format("unexpected {}", describe(t)));
        }
    }

    Stmt* statement() {
        const Token& t = peek();
        if (t.type != Tok::Name) fail_here(fmt::format("expected a tag name, got {}", describe(t)));
        open_.emplace_back(t.text, t.line);
        Stmt* s = tag_statement();
        open_.pop_back();
        return s;
    }

    Stmt* tag_statement() {
        const Token& t = peek();
        const std::string& name = t.text;
        if (name == "if") return if_stmt();
        if (name == "for") return for_stmt();
        if (name == "set") return set_stmt();
        if (name == "macro") return macro_stmt();
        if (name == "call") return call_block();
        if (name == "filter") return filter_block();
        if (name == "with") return with_stmt();
        if (name == "break" || name == "continue") {
            int line = t.line;
            if (loop_depth_ == 0) fail_here(fmt::format("'{}' outside a loop", name));
            bool is_break = name == "break";
            next();
            expect_block_end();
            return program_.make<SimpleStmt>(line, is_break ? StmtKind::Break : StmtKind::Continue);
        }
        if (name == "include" || name == "import" || name == "from" || name == "extends" || name == "block") {
            fail_here(fmt::format("'{}' is not supported: templates cannot load other templates", name));
        }
        fail_here(fmt::format("unknown tag '{}'", name));
    }

    Stmt* if_stmt() {
        auto* s = program_.make<IfStmt>(next().line);
        Expr* test = tuple_expr(false, {});
        expect_block_end();
        while (true) {
            Body arm = body({"elif", "else", "endif"});
            s->branches.emplace_back(test, std::move(arm));
            const Token& kw = next();
            if (kw.text == "elif") {
                test = tuple_expr(false, {});
                expect_block_end();
                continue;
            }
            if (kw.text == "else") {
                expect_block_end();
                s->otherwise = body({"endif"});
                next();
            }
            expect_block_end();
            return s;
        }
    }

    Target assign_target(bool allow_tuple, std::initializer_list<std::string_view> end_names) {
        auto single = [&]() -> Target {
            if (skip_op("(")) {
                Target t = assign_target(true, {});
                expect_op(")");
                return t;
            }
            Target t;
            t.id = program_.intern(expect_name().text);
            return t;
        };
        Target first = single();
        if (!allow_tuple || !is_op(",")) return first;
        Target tuple;
        tuple.is_tuple = true;
        tuple.items.push_back(std::move(first));
        while (skip_op(",")) {
            bool ends = is_op(")") || is_op("=") || peek().type == Tok::BlockEnd;
            for (auto e : end_names) ends = ends || is_name(e);
            if (ends) break;
            tuple.items.push_back(single());
        }
        return tuple;
    }

    Stmt* for_stmt() {
        auto* s = program_.make<ForStmt>(next().line);
        s->target = assign_target(true, {"in"});
        if (!skip_name("in")) fail_here(fmt::format("expected 'in', got {}", describe(peek())));
        s->iter = tuple_expr(false, {"recursive"});
        if (skip_name("if")) s->filter = expression(true);
        s->recursive = skip_name("recursive");
        expect_block_end();
        ++loop_depth_;
        s->body = body({"endfor", "else"});
        --loop_depth_;
        if (next().text == "else") {
            expect_block_end();
            s->otherwise = body({"endfor"});
            next();
        }
        expect_block_end();
        return s;
    }

    Stmt* set_stmt() {
        int line = next().line;
        // `set ns.attr = value`
        if (peek().type == Tok::Name && is_op(".", 1) && peek(2).type == Tok::Name) {
            auto* s = program_.make<SetAttrStmt>(line);
            s->object = program_.intern(next().text);
            next();
            s->attr = next().text;
            expect_op("=");
            s->value = tuple_expr(true, {});
            expect_block_end();
            return s;
        }
        Target target = assign_target(true, {});
        if (skip_op("=")) {
            auto* s = program_.make<SetStmt>(line);
            s->target = std::move(target);
            s->value = tuple_expr(true, {});
            expect_block_end();
            return s;
        }
        if (target.is_tuple) fail_here("a block set assigns a single name");
        auto* s = program_.make<SetBlockStmt>(line);
        s->target = std::move(target);
        while (skip_op("|")) s->filters.push_back(filter_call(nullptr));
        expect_block_end();
        s->body = body({"endset"});
        next();
        expect_block_end();
        return s;
    }

    void signature(MacroStmt* m) {
        expect_op("(");
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            Param p;
            p.name = expect_name().text;
            p.id = program_.intern(p.name);
            if (skip_op("=")) {
                p.default_value = expression(true);
            } else if (!m->params.empty() && m->params.back().default_value != nullptr) {
                fail_here("a parameter without a default follows one with a default");
            }
            m->params.push_back(std::move(p));
        }
        expect_op(")");
    }

    Stmt* macro_stmt() {
        auto* m = program_.make<MacroStmt>(next().line);
        m->name = expect_name().text;
        m->id = program_.intern(m->name);
        signature(m);
        expect_block_end();
        int saved = loop_depth_;
        loop_depth_ = 0;
        macros_.push_back(m);
        m->body = body({"endmacro"});
        macros_.pop_back();
        loop_depth_ = saved;
        next();
        expect_block_end();
        return m;
    }

    Stmt* call_block() {
        auto* s = program_.make<CallBlockStmt>(next().line);
        auto* caller = program_.make<MacroStmt>(s->line);
        caller->name = "caller";
        caller->id = program_.caller_id;
        if (is_op("(")) signature(caller);
        Expr* call = expression(true);
        if (call->kind != ExprKind::Call) fail_here("expected a call after 'call'");
        s->call = static_cast<CallExpr*>(call);
        expect_block_end();
        int saved = loop_depth_;
        loop_depth_ = 0;
        macros_.push_back(caller);
        caller->body = body({"endcall"});
        macros_.pop_back();
        loop_depth_ = saved;
        next();
        expect_block_end();
        s->caller = caller;
        return s;
    }

    Stmt* filter_block() {
        auto* s = program_.make<FilterBlockStmt>(next().line);
        s->filters.push_back(filter_call(nullptr));
        while (skip_op("|")) s->filters.push_back(filter_call(nullptr));
        expect_block_end();
        s->body = body({"endfilter"});
        next();
        expect_block_end();
        return s;
    }

    Stmt* with_stmt() {
        auto* s = program_.make<WithStmt>(next().line);
        while (peek().type != Tok::BlockEnd) {
            if (!s->assignments.empty()) expect_op(",");
            Target target = assign_target(false, {});
            expect_op("=");
            s->assignments.emplace_back(std::move(target), expression(true));
        }
        expect_block_end();
        s->body = body({"endwith"});
        next();
        expect_block_end();
        return s;
    }

    // --- expressions ---

    bool at_tuple_end(std::initializer_list<std::string_view> end_names) const {
        const Token& t = peek();
        if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::End) return true;
        if (t.type == Tok::Op && (t.text == ")" || t.text == "=")) return true;
        for (auto e : end_names) {
            if (t.type == Tok::Name && t.text == e) return true;
        }
        return false;
    }

    // `a, b` without brackets is a tuple; one expression stays itself.
    Expr* tuple_expr(bool with_condexpr, std::initializer_list<std::string_view> end_names) {
        int line = peek().line;
        Expr* first = expression(with_condexpr);
        if (!is_op(",")) return first;
        auto* tuple = program_.make<SequenceExpr>(line, ExprKind::Tuple);
        tuple->items.push_back(first);
        while (skip_op(",")) {
            if (at_tuple_end(end_names)) break;
            tuple->items.push_back(expression(with_condexpr));
        }
        return tuple;
    }

    Expr* expression(bool with_condexpr) {
        DepthGuard guard(*this);
        if (!with_condexpr) return or_expr();
        int line = peek().line;
        Expr* e = or_expr();
        while (skip_name("if")) {
            auto* c = program_.make<CondExpr>(line);
            c->then = e;
            c->test = or_expr();
            if (skip_name("else")) c->otherwise = expression(true);
            e = c;
        }
        return e;
    }

    Expr* or_expr() {
        Expr* left = and_expr();
        while (is_name("or")) {
            int line = next().line;
            auto* b = program_.make<BinaryExpr>(line, ExprKind::Or);
            b->left = left;
            b->right = and_expr();
            left = b;
        }
        return left;
    }

    Expr* and_expr() {
        Expr* left = not_expr();
        while (is_name("and")) {
            int line = next().line;
            auto* b = program_.make<BinaryExpr>(line, ExprKind::And);
            b->left = left;
            b->right = not_expr();
            left = b;
        }
        return left;
    }

    Expr* not_expr() {
        if (is_name("not")) {
            DepthGuard guard(*this);
            int line = next().line;
            auto* u = program_.make<UnaryExpr>(line);
            u->op = Op::Not;
            u->operand = not_expr();
            return u;
        }
        return compare_expr();
    }

    Expr* compare_expr() {
        int line = peek().line;
        Expr* first = math1();
        CompareExpr* cmp = nullptr;
        while (true) {
            Op op;
            if (is_op("==")) {
                op = Op::Eq;
            } else if (is_op("!=")) {
                op = Op::Ne;
            } else if (is_op("<")) {
                op = Op::Lt;
            } else if (is_op("<=")) {
                op = Op::Le;
            } else if (is_op(">")) {
                op = Op::Gt;
            } else if (is_op(">=")) {
                op = Op::Ge;
            } else if (is_name("in")) {
                op = Op::In;
            } else if (is_name("not") && is_name("in", 1)) {
                next();
                op = Op::NotIn;
            } else {
                break;
            }
            next();
            if (cmp == nullptr) {
                cmp = program_.make<CompareExpr>(line);
                cmp->first = first;
            }
            cmp->rest.emplace_back(op, math1());
        }
        return cmp ? cmp : first;
    }

    Expr* binary(Op op, Expr* left, Expr* right, int line) {
        auto* b = program_.make<BinaryExpr>(line, ExprKind::Binary);
        b->op = op;
        b->left = left;
        b->right = right;
        return b;
    }

    Expr* math1() {
        Expr* left = concat();
        while (is_op("+") || is_op("-")) {
            const Token& t = next();
            left = binary(t.text == "+" ? Op::Add : Op::Sub, left, concat(), t.line);
        }
        return left;
    }

    Expr* concat() {
        int line = peek().line;
        Expr* first = math2();
        if (!is_op("~")) return first;
        auto* c = program_.make<ConcatExpr>(line);
        c->parts.push_back(first);
        while (skip_op("~")) c->parts.push_back(math2());
        return c;
    }

    Expr* math2() {
        Expr* left = power();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            const Token& t = next();
            Op op = t.text == "*" ? Op::Mul : t.text == "/" ? Op::Div : t.text == "//" ? Op::FloorDiv : Op::Mod;
            left = binary(op, left, power(), t.line);
        }
        return left;
    }

    Expr* power() {
        Expr* left = unary(true);
        while (is_op("**")) {
            int line = next().line;
            left = binary(Op::Pow, left, unary(true), line);
        }
        return left;
    }

    Expr* unary(bool with_filter) {
        DepthGuard guard(*this);
        Expr* node;
        if (is_op("-") || is_op("+")) {
            const Token& t = next();
            auto* u = program_.make<UnaryExpr>(t.line);
            u->op = t.text == "-" ? Op::Neg : Op::Pos;
            u->operand = unary(false);
            node = u;
        } else {
            node = primary();
        }
        node = postfix(node);
        if (with_filter) node = filter_expr(node);
        return node;
    }

    Expr* primary() {
        const Token& t = peek();
        switch (t.type) {
            case Tok::Name: {
                next();
                if (t.text == "true" || t.text == "True") return constant(Value(true), t.line);
                if (t.text == "false" || t.text == "False") return constant(Value(false), t.line);
                if (t.text == "none" || t.text == "None") return constant(Value::none(), t.line);
                auto* n = program_.make<NameExpr>(t.line);
                n->id = program_.intern(t.text);
                if (!macros_.empty()) {
                    MacroStmt* m = macros_.back();
                    m->uses_varargs = m->uses_varargs || n->id == program_.varargs_id;
                    m->uses_kwargs = m->uses_kwargs || n->id == program_.kwargs_id;
                    m->uses_caller = m->uses_caller || n->id == program_.caller_id;
                }
                return n;
            }
            case Tok::String: {
                std::string s = next().text;
                while (peek().type == Tok::String) s += next().text;
                return constant(Value(std::move(s)), t.line);
            }
            case Tok::Integer: next(); return constant(Value(static_cast<long long>(t.integer)), t.line);
            case Tok::Float: next(); return constant(Value(t.number), t.line);
            case Tok::Op:
                if (t.text == "(") {
                    next();
                    if (skip_op(")")) {
                        return program_.make<SequenceExpr>(t.line, ExprKind::Tuple);
                    }
                    Expr* inner = expression(true);
                    if (is_op(",")) {
                        auto* tuple = program_.make<SequenceExpr>(t.line, ExprKind::Tuple);
                        tuple->items.push_back(inner);
                        while (skip_op(",")) {
                            if (is_op(")")) break;
                            tuple->items.push_back(expression(true));
                        }
                        inner = tuple;
                    }
                    expect_op(")");
                    return inner;
                }
                if (t.text == "[") {
                    next();
                    auto* list = program_.make<SequenceExpr>(t.line, ExprKind::List);
                    while (!is_op("]")) {
                        if (!list->items.empty()) expect_op(",");
                        if (is_op("]")) break;
                        list->items.push_back(expression(true));
                    }
                    expect_op("]");
                    return list;
                }
                if (t.text == "{") {
                    next();
                    auto* dict = program_.make<DictExpr>(t.line);
                    while (!is_op("}")) {
                        if (!dict->items.empty()) expect_op(",");
                        if (is_op("}")) break;
                        Expr* key = expression(true);
                        expect_op(":");
                        dict->items.emplace_back(key, expression(true));
                    }
                    expect_op("}");
                    return dict;
                }
                break;
            default: break;
        }
        fail_here(fmt::format("expected an expression, got {}", describe(t)));
    }

    Expr* constant(Value v, int line) {
        auto* c = program_.make<ConstExpr>(line);
        c->value = std::move(v);
        return c;
    }

    Expr* postfix(Expr* node) {
        while (true) {
            if (is_op(".")) {
                int line = next().line;
                const Token& t = peek();
                if (t.type == Tok::Name) {
                    auto* g = program_.make<GetAttrExpr>(line);
                    g->object = node;
                    g->name = next().text;
                    node = g;
                } else if (t.type == Tok::Integer) {
                    auto* g = program_.make<GetItemExpr>(line);
                    g->object = node;
                    g->index = constant(Value(static_cast<long long>(next().integer)), line);
                    node = g;
                } else {
                    fail_here(fmt::format("expected a name after '.', got {}", describe(t)));
                }
            } else if (is_op("[")) {
                node = subscript(node);
            } else if (is_op("(")) {
                node = call(node);
            } else {
                return node;
            }
        }
    }

    Expr* subscript(Expr* object) {
        int line = next().line;  // '['
        Expr* parts[3] = {nullptr, nullptr, nullptr};
        bool is_slice = false;
        if (!is_op(":")) parts[0] = expression(true);
        if (skip_op(":")) {
            is_slice = true;
            if (!is_op("]") && !is_op(":")) parts[1] = expression(true);
            if (skip_op(":")) {
                if (!is_op("]")) parts[2] = expression(true);
            }
        }
        expect_op("]");
        if (!is_slice) {
            auto* g = program_.make<GetItemExpr>(line);
            g->object = object;
            g->index = parts[0];
            return g;
        }
        auto* s = program_.make<SliceExpr>(line);
        s->object = object;
        s->start = parts[0];
        s->stop = parts[1];
        s->step = parts[2];
        return s;
    }

    CallArgs call_args() {
        expect_op("(");
        CallArgs args;
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            if (peek().type == Tok::Name && is_op("=", 1)) {
                std::string name = next().text;
                next();
                args.keywords.push_back(KeywordArg{std::move(name), expression(true)});
            } else {
                if (!args.keywords.empty()) fail_here("a positional argument follows a keyword argument");
                args.positional.push_back(expression(true));
            }
        }
        expect_op(")");
        return args;
    }

    Expr* call(Expr* callee) {
        auto* c = program_.make<CallExpr>(peek().line);
        c->callee = callee;
        c->args = call_args();
        return c;
    }

    std::string dotted_name() {
        std::string name = expect_name().text;
        while (is_op(".") && peek(1).type == Tok::Name) {
            next();
            name += "." + next().text;
        }
        return name;
    }

    FilterExpr* filter_call(Expr* input) {
        const Token& t = peek();
        auto* f = program_.make<FilterExpr>(t.line);
        f->input = input;
        f->name = dotted_name();
        if (is_op("(")) f->args = call_args();
        return f;
    }

    Expr* filter_expr(Expr* node) {
        while (true) {
            if (is_op("|")) {
                next();
                node = filter_call(node);
            } else if (is_name("is")) {
                node = test(node);
            } else if (is_op("(")) {
                node = call(node);
            } else {
                return node;
            }
        }
    }

    Expr* test(Expr* input) {
        int line = next().line;  // 'is'
        auto* t = program_.make<TestExpr>(line);
        t->input = input;
        t->negated = skip_name("not");
        t->name = dotted_name();
        const Token& n = peek();
        if (is_op("(")) {
            t->args = call_args();
        } else if ((n.type == Tok::Name || n.type == Tok::String || n.type == Tok::Integer || n.type == Tok::Float ||
                    is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) fail_here("tests cannot be chained with 'is'");
            Expr* arg = postfix(primary());
            t->args.positional.push_back(arg);
        }
        return t;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    Program& program_;
    const ParseOptions& options_;
    int depth_ = 0;
    int loop_depth_ = 0;
    std::vector<MacroStmt*> macros_;
    std::vector<std::pair<std::string, int>> open_;  // block tags being parsed, for messages
};

}  // namespace

std::unique_ptr<Program> parse(std::string_view source, std::string name, const ParseOptions& options) {
    auto program = std::make_unique<Program>();
    program->name = std::move(name);
    std::vector<Token> tokens = Lexer(source, program->name, options).run();
    Parser(std::move(tokens), *program, options).run();
    return program;
}

}  // namespace jinja::ast
