// JSON schemas as grammars over JSON lexemes. Objects list their properties in
// the schema's order (optional ones may be left out); additional properties,
// when allowed, follow the declared ones. White space may stand between lexemes.

#include "platform/base/error.hpp"
#include "platform/constraint/grammar.hpp"
#include "platform/constraint/regex.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>

namespace constraint::detail {

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint32_t kMaxCount = 10'000;

[[noreturn]] void error_at(const std::string& path, const std::string& what) {
    base::fail("JSON schema error at #{}: {}", path, what);
}

std::string pointer_escape(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

const std::set<std::string>& annotation_keywords() {
    static const std::set<std::string> k{"$schema", "$id", "id", "$comment", "$anchor", "title", "description",
                                         "default", "examples", "deprecated", "readOnly", "writeOnly",
                                         "contentEncoding", "contentMediaType", "$defs", "definitions"};
    return k;
}

const std::set<std::string>& known_keywords() {
    static const std::set<std::string> k{
        "type", "properties", "required", "additionalProperties", "items", "prefixItems", "additionalItems",
        "minItems", "maxItems", "enum", "const", "anyOf", "oneOf", "allOf", "$ref", "pattern", "format",
        "minLength", "maxLength", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "uniqueItems",
        "minProperties"};
    return k;
}

// A decimal number: sign, integer digits without leading zeros ("0" for
// zero) and fraction digits without trailing zeros.
struct Decimal {
    bool negative = false;
    std::string integer = "0";
    std::string fraction;
    bool zero() const { return integer == "0" && fraction.empty(); }
};

Decimal to_decimal(const json& v) {
    Decimal d;
    std::string text;
    if (v.is_number_integer() || v.is_number_unsigned()) {
        text = v.dump();
    } else {
        text = fmt::format("{}", v.get<double>());  // shortest form that reads back the same
    }
    if (!text.empty() && text[0] == '-') {
        d.negative = true;
        text.erase(0, 1);
    }
    std::string mantissa = text;
    long exponent = 0;
    if (auto e = text.find_first_of("eE"); e != std::string::npos) {
        mantissa = text.substr(0, e);
        exponent = std::stol(text.substr(e + 1));
    }
    std::string digits = mantissa;
    long point = static_cast<long>(mantissa.size());
    if (auto dot = mantissa.find('.'); dot != std::string::npos) {
        digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
        point = static_cast<long>(dot);
    }
    point += exponent;
    if (point < 0) {
        digits.insert(0, static_cast<std::size_t>(-point), '0');
        point = 0;
    }
    if (point > static_cast<long>(digits.size())) digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
    d.integer = digits.substr(0, static_cast<std::size_t>(point));
    d.fraction = digits.substr(static_cast<std::size_t>(point));
    d.integer.erase(0, std::min(d.integer.find_first_not_of('0'), d.integer.size()));
    if (d.integer.empty()) d.integer = "0";
    while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
    if (d.zero()) d.negative = false;
    return d;
}

// Terms for number literals in plain notation (no exponent) compared with a bound.
class NumberTerms {
public:
    explicit NumberTerms(ExprBuilder& b) : b_(b) {
        digit_ = range('0', '9');
        digits_ = b_.repeat(digit_, 0, kUnbounded);
        integer_ = b_.alt({b_.literal("0"), b_.concat(range('1', '9'), digits_)});
        fraction_any_ = b_.optional(b_.concat(b_.literal("."), b_.repeat(digit_, 1, kUnbounded)));
        nonneg_ = b_.concat(integer_, fraction_any_);
    }

    ExprId integer() const { return integer_; }
    ExprId nonnegative() const { return nonneg_; }

    // Literals with the value compared to `v` by `op` (">=", ">", "<=", "<").
    ExprId compare(const std::string& op, const Decimal& v) {
        const ExprId minus_any = b_.concat(b_.literal("-"), nonneg_);
        auto neg = [&](ExprId mag) { return b_.concat(b_.literal("-"), mag); };
        if (op == ">=") {
            if (!v.negative) return b_.alt({mag(">=", v), v.zero() ? neg(mag("<=", v)) : kNothing});
            return b_.alt({nonneg_, neg(mag("<=", v))});
        }
        if (op == ">") {
            if (!v.negative) return mag(">", v);
            return b_.alt({nonneg_, neg(mag("<", v))});
        }
        if (op == "<=") {
            if (!v.negative) return b_.alt({mag("<=", v), minus_any});
            return neg(mag(">=", v));
        }
        // "<"
        if (!v.negative && !v.zero()) return b_.alt({mag("<", v), minus_any});
        return neg(mag(">", v));
    }

private:
    ExprId range(char lo, char hi) {
        if (lo > hi) return kNothing;
        ByteSet s;
        s.add_range(static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi));
        return b_.bytes(s);
    }

    // Integer literals greater / smaller than I (same canonical form).
    ExprId int_greater(const std::string& i) {
        const std::uint32_t n = static_cast<std::uint32_t>(i.size());
        std::vector<ExprId> alts{b_.concat(range('1', '9'), b_.repeat(digit_, n, kUnbounded))};
        if (i == "0") return b_.concat(range('1', '9'), digits_);
        for (std::uint32_t k = 0; k < n; ++k) {
            alts.push_back(b_.concat(std::vector<ExprId>{b_.literal(i.substr(0, k)), range(static_cast<char>(i[k] + 1), '9'),
                                                         b_.repeat(digit_, n - k - 1, n - k - 1)}));
        }
        return b_.alt(std::move(alts));
    }
    ExprId int_smaller(const std::string& i) {
        const std::uint32_t n = static_cast<std::uint32_t>(i.size());
        if (i == "0") return kNothing;
        if (n == 1) return range('0', static_cast<char>(i[0] - 1));
        std::vector<ExprId> alts{b_.literal("0")};
        if (n >= 2) alts.push_back(b_.concat(range('1', '9'), b_.repeat(digit_, 0, n - 2)));
        for (std::uint32_t k = 0; k < n; ++k) {
            const char lo = k == 0 ? '1' : '0';
            alts.push_back(b_.concat(std::vector<ExprId>{b_.literal(i.substr(0, k)), range(lo, static_cast<char>(i[k] - 1)),
                                                         b_.repeat(digit_, n - k - 1, n - k - 1)}));
        }
        return b_.alt(std::move(alts));
    }

    // Non-empty digit strings D with 0.D >= 0.F (F without trailing zeros, non-empty).
    ExprId frac_digits_ge(const std::string& f) {
        if (f.empty()) return b_.repeat(digit_, 1, kUnbounded);
        const std::string rest = f.substr(1);
        return b_.alt({b_.concat(range(static_cast<char>(f[0] + 1), '9'), digits_),
                       b_.concat(b_.literal(f.substr(0, 1)), rest.empty() ? digits_ : frac_digits_ge(rest))});
    }
    // Non-empty digit strings D with 0.D <= 0.F.
    ExprId frac_digits_le(const std::string& f) {
        const ExprId zeros = b_.repeat(b_.literal("0"), 1, kUnbounded);
        if (f.empty()) return zeros;
        const std::string rest = f.substr(1);
        return b_.alt({b_.concat(range('0', static_cast<char>(f[0] - 1)), digits_),
                       b_.concat(b_.literal(f.substr(0, 1)), b_.optional(frac_digits_le(rest)))});
    }
    // Optional fraction parts equal to .F.
    ExprId frac_eq(const std::string& f) {
        const ExprId zeros = b_.repeat(b_.literal("0"), 0, kUnbounded);
        if (f.empty()) return b_.optional(b_.concat(b_.literal("."), b_.repeat(b_.literal("0"), 1, kUnbounded)));
        return b_.concat(std::vector<ExprId>{b_.literal("."), b_.literal(f), zeros});
    }
    ExprId frac(const std::string& op, const std::string& f) {
        const ExprId dot = b_.literal(".");
        ExprId ge = f.empty() ? fraction_any_ : b_.concat(dot, frac_digits_ge(f));
        ExprId le = b_.alt({kEpsilon, b_.concat(dot, frac_digits_le(f))});
        if (op == ">=") return ge;
        if (op == "<=") return le;
        const ExprId differs = b_.negate(frac_eq(f));
        return b_.both({op == ">" ? ge : le, differs});
    }

    // Non-negative literals whose value compares to |v|.
    ExprId mag(const std::string& op, const Decimal& v) {
        const bool greater = op[0] == '>';
        const ExprId whole = greater ? int_greater(v.integer) : int_smaller(v.integer);
        return b_.alt({b_.concat(whole, fraction_any_), b_.concat(b_.literal(v.integer), frac(op, v.fraction))});
    }

    ExprBuilder& b_;
    ExprId digit_, digits_, integer_, fraction_any_, nonneg_;
};

const std::map<std::string, std::string>& formats() {
    static const std::map<std::string, std::string> f{
        {"date-time",
         R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)"},
        {"date", R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$)"},
        {"time", R"(^([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)"},
        {"email",
         R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)"},
        {"hostname", R"(^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)"},
        {"ipv4", R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)"},
        {"uuid", R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)"},
        {"uri", R"(^[A-Za-z][A-Za-z0-9+.-]*:[^\x00-\x20"<>\\^`{|}]*$)"},
    };
    return f;
}

class SchemaCompiler {
public:
    SchemaCompiler(GrammarBuilder& g, std::uint32_t cls, const json& root)
        : g_(g), b_(g.exprs), cls_(cls), root_(root), numbers_(g.exprs) {
        build_json_char();
        ByteSet ws;
        for (char c : {' ', '\t', '\n', '\r'}) ws.add(static_cast<std::uint8_t>(c));
        g_.class_ignore[cls_].push_back(symbol_index(g_.terminal(b_.repeat(b_.bytes(ws), 1, kUnbounded), "white space")));
    }

    Symbol value(const json& schema, const std::string& path) {
        if (schema.is_boolean()) return schema.get<bool>() ? any_value() : nothing();
        if (!schema.is_object()) error_at(path, "a schema must be an object or a boolean");
        if (auto it = memo_.find(&schema); it != memo_.end()) return it->second;
        const Symbol nt = g_.nonterminal("schema", cls_);
        memo_.emplace(&schema, nt);
        define(nt, schema, path);
        return nt;
    }

private:
    Symbol lit(const std::string& text) { return g_.terminal(b_.literal(text), "\"" + text + "\""); }
    Symbol nothing() {
        if (!nothing_) nothing_ = g_.nonterminal("nothing", cls_);
        return *nothing_;
    }

    void build_json_char() {
        auto cls = [&](std::initializer_list<std::pair<char, char>> ranges) {
            ByteSet s;
            for (auto [lo, hi] : ranges) s.add_range(static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi));
            return b_.bytes(s);
        };
        const ExprId hex = cls({{'0', '9'}, {'a', 'f'}, {'A', 'F'}});
        auto hexes = [&](std::uint32_t n) { return b_.repeat(hex, n, n); };
        const ExprId u = b_.literal("\\u");
        // \u escapes: a character outside the surrogates, or a surrogate pair.
        const ExprId single = b_.concat(u, b_.alt({b_.concat(cls({{'0', '9'}, {'a', 'c'}, {'A', 'C'}, {'e', 'f'}, {'E', 'F'}}), hexes(3)),
                                                   b_.concat(std::vector<ExprId>{cls({{'d', 'd'}, {'D', 'D'}}), cls({{'0', '7'}}), hexes(2)})}));
        const ExprId pair = b_.concat(std::vector<ExprId>{
            u, cls({{'d', 'd'}, {'D', 'D'}}), cls({{'8', '9'}, {'a', 'b'}, {'A', 'B'}}), hexes(2),
            u, cls({{'d', 'd'}, {'D', 'D'}}), cls({{'c', 'f'}, {'C', 'F'}}), hexes(2)});
        const ExprId plain = utf8_chars(b_, CharRanges{{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x10FFFF}});
        const ExprId escape = b_.concat(b_.literal("\\"), cls({{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', 'b'}, {'f', 'f'},
                                                                {'n', 'n'}, {'r', 'r'}, {'t', 't'}}));
        json_char_ = b_.alt({plain, escape, single, pair});
        quote_ = b_.literal("\"");
        any_string_ = b_.concat(std::vector<ExprId>{quote_, b_.repeat(json_char_, 0, kUnbounded), quote_});
    }

    Symbol string_lexeme() { return g_.terminal(any_string_, "string"); }

    Symbol number_lexeme() {
        const ExprId exp = b_.optional(b_.concat(std::vector<ExprId>{
            b_.alt({b_.literal("e"), b_.literal("E")}), b_.optional(b_.alt({b_.literal("+"), b_.literal("-")})),
            b_.repeat(b_.alt({b_.literal("0"), b_.literal("1"), b_.literal("2"), b_.literal("3"), b_.literal("4"),
                              b_.literal("5"), b_.literal("6"), b_.literal("7"), b_.literal("8"), b_.literal("9")}),
                      1, kUnbounded)}));
        return g_.terminal(b_.concat(std::vector<ExprId>{b_.optional(b_.literal("-")), numbers_.nonnegative(), exp}),
                           "number");
    }

    Symbol any_value() {
        if (any_) return *any_;
        const Symbol v = g_.nonterminal("value", cls_);
        any_ = v;
        const Symbol members = g_.nonterminal("members", cls_);
        const Symbol elements = g_.nonterminal("elements", cls_);
        const Symbol pair = g_.sequence({string_lexeme(), lit(":"), v}, cls_);
        g_.rule(members, {pair});
        g_.rule(members, {members, lit(","), pair});
        g_.rule(elements, {v});
        g_.rule(elements, {elements, lit(","), v});
        g_.rule(v, {lit("{"), lit("}")});
        g_.rule(v, {lit("{"), members, lit("}")});
        g_.rule(v, {lit("["), lit("]")});
        g_.rule(v, {lit("["), elements, lit("]")});
        g_.rule(v, {string_lexeme()});
        g_.rule(v, {number_lexeme()});
        g_.rule(v, {lit("true")});
        g_.rule(v, {lit("false")});
        g_.rule(v, {lit("null")});
        return v;
    }

    const json& resolve_ref(const json& schema, const std::string& path) {
        const json& ref = schema["$ref"];
        if (!ref.is_string()) error_at(path, "$ref must be a string");
        std::string target = ref.get<std::string>();
        if (target.empty() || target[0] != '#') error_at(path, fmt::format("only references within the schema are supported, not \"{}\"", target));
        const json* node = &root_;
        std::size_t pos = 1;
        if (target.size() > 1 && target[1] != '/') error_at(path, fmt::format("unsupported reference \"{}\"", target));
        while (pos < target.size()) {
            std::size_t next = target.find('/', pos + 1);
            std::string token = target.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            std::string key;
            for (std::size_t i = 0; i < token.size(); ++i) {
                if (token[i] == '~' && i + 1 < token.size()) {
                    key.push_back(token[i + 1] == '1' ? '/' : '~');
                    ++i;
                } else if (token[i] == '%' && i + 2 < token.size() && std::isxdigit(static_cast<unsigned char>(token[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(token[i + 2]))) {
                    key.push_back(static_cast<char>(std::stoi(token.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    key.push_back(token[i]);
                }
            }
            if (node->is_object() && node->contains(key)) {
                node = &(*node)[key];
            } else if (node->is_array() && !key.empty() && std::all_of(key.begin(), key.end(), ::isdigit) &&
                       std::stoul(key) < node->size()) {
                node = &(*node)[std::stoul(key)];
            } else {
                error_at(path, fmt::format("the reference \"{}\" points to nothing", target));
            }
            pos = next == std::string::npos ? target.size() : next;
        }
        return *node;
    }

    // A schema with its $ref replaced by the target, when it is only a reference.
    const json& deref(const json& schema, const std::string& path, int depth = 0) {
        if (!schema.is_object() || !schema.contains("$ref")) return schema;
        for (const auto& [key, v] : schema.items()) {
            if (key != "$ref" && !annotation_keywords().count(key)) return schema;
        }
        if (depth > 64) error_at(path, "the reference cycle never reaches a schema");
        return deref(resolve_ref(schema, path), path, depth + 1);
    }

    // allOf: the keywords of both schemas together.
    json merge(const json& a0, const json& b0, const std::string& path) {
        const json& a = deref(a0, path);
        const json& b = deref(b0, path);
        if (a.is_boolean()) return a.get<bool>() ? b : a;
        if (b.is_boolean()) return b.get<bool>() ? a : b;
        if (!a.is_object() || !b.is_object()) error_at(path, "a schema must be an object or a boolean");
        if (a.contains("$ref") || b.contains("$ref")) {
            if (a.contains("$ref") && b.contains("$ref")) error_at(path, "cannot combine two references with other keywords");
            const json& with_ref = a.contains("$ref") ? a : b;
            json rest = with_ref;
            rest.erase("$ref");
            return merge(merge(resolve_ref(with_ref, path), rest, path), a.contains("$ref") ? b : a, path);
        }
        json out = a;
        for (const auto& [key, v] : b.items()) {
            if (!out.contains(key)) {
                out[key] = v;
                continue;
            }
            json& mine = out[key];
            if (mine == v || annotation_keywords().count(key)) continue;
            if (key == "required") {
                for (const json& name : v) {
                    if (std::find(mine.begin(), mine.end(), name) == mine.end()) mine.push_back(name);
                }
            } else if (key == "properties") {
                for (const auto& [name, sub] : v.items()) {
                    mine[name] = mine.contains(name) ? merge(mine[name], sub, path + "/properties/" + pointer_escape(name)) : sub;
                }
            } else if (key == "minimum" || key == "minLength" || key == "minItems" || key == "exclusiveMinimum") {
                if (v > mine) mine = v;
            } else if (key == "maximum" || key == "maxLength" || key == "maxItems" || key == "exclusiveMaximum") {
                if (v < mine) mine = v;
            } else if (key == "type") {
                auto list = [](const json& t) {
                    std::set<std::string> s;
                    if (t.is_string()) s.insert(t.get<std::string>());
                    if (t.is_array()) {
                        for (const json& x : t) {
                            if (x.is_string()) s.insert(x.get<std::string>());
                        }
                    }
                    return s;
                };
                std::set<std::string> x = list(mine), y = list(v), both;
                for (const std::string& t : x) {
                    if (y.count(t) || (t == "integer" && y.count("number"))) both.insert(t);
                    if (t == "number" && y.count("integer")) both.insert("integer");
                }
                mine = json::array();
                for (const std::string& t : both) mine.push_back(t);
            } else if (key == "additionalProperties") {
                if (mine == false || v == false) {
                    mine = false;
                } else if (mine == true) {
                    mine = v;
                } else if (v != true) {
                    mine = merge(mine, v, path + "/additionalProperties");
                }
            } else if (key == "enum") {
                json kept = json::array();
                for (const json& x : mine) {
                    if (std::find(v.begin(), v.end(), x) != v.end()) kept.push_back(x);
                }
                mine = kept;
            } else if (key == "items") {
                mine = merge(mine, v, path + "/items");
            } else {
                error_at(path, fmt::format("cannot combine two different \"{}\" keywords", key));
            }
        }
        return out;
    }

    const json& keep(json value) {
        merged_.push_back(std::move(value));
        return merged_.back();
    }

    void check_keywords(const json& schema, const std::string& path) {
        for (const auto& [key, v] : schema.items()) {
            if (annotation_keywords().count(key)) continue;
            if (!known_keywords().count(key)) error_at(path, fmt::format("unsupported keyword \"{}\"", key));
            if (key == "uniqueItems" && v != false) error_at(path, "unsupported keyword \"uniqueItems\"");
            if (key == "minProperties" && v != 0) error_at(path, "unsupported keyword \"minProperties\"");
        }
    }

    static std::optional<std::uint32_t> count(const json& schema, const char* key, const std::string& path) {
        if (!schema.contains(key)) return std::nullopt;
        const json& v = schema[key];
        if (!v.is_number_integer() && !v.is_number_unsigned()) {
            if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())) &&
                v.get<double>() >= 0) {
                if (v.get<double>() > kMaxCount) error_at(path, fmt::format("\"{}\" above {} is not supported", key, kMaxCount));
                return static_cast<std::uint32_t>(v.get<double>());
            }
            error_at(path, fmt::format("\"{}\" must be a non-negative integer", key));
        }
        if (v.is_number_integer() && v.get<std::int64_t>() < 0) error_at(path, fmt::format("\"{}\" must be a non-negative integer", key));
        if (v.get<std::uint64_t>() > kMaxCount) error_at(path, fmt::format("\"{}\" above {} is not supported", key, kMaxCount));
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }

    void define(Symbol nt, const json& schema, const std::string& path) {
        check_keywords(schema, path);
        if (schema.contains("allOf")) {
            const json& all = schema["allOf"];
            if (!all.is_array() || all.empty()) error_at(path, "allOf must be a non-empty list");
            json rest = schema;
            rest.erase("allOf");
            json merged = rest;
            for (std::size_t i = 0; i < all.size(); ++i) merged = merge(merged, all[i], fmt::format("{}/allOf/{}", path, i));
            g_.rule(nt, {value(keep(std::move(merged)), path)});
            return;
        }
        if (schema.contains("$ref")) {
            const json& target = deref(schema, path);
            if (&target != &schema) {
                g_.rule(nt, {value(target, path + "/$ref")});
                return;
            }
            json rest = schema;
            rest.erase("$ref");
            g_.rule(nt, {value(keep(merge(resolve_ref(schema, path), rest, path)), path)});
            return;
        }
        for (const char* key : {"anyOf", "oneOf"}) {
            if (!schema.contains(key)) continue;
            const json& alts = schema[key];
            if (!alts.is_array() || alts.empty()) error_at(path, fmt::format("{} must be a non-empty list", key));
            json rest = schema;
            rest.erase(key);
            bool plain = true;
            for (const auto& [k, v] : rest.items()) plain &= annotation_keywords().count(k) > 0;
            for (std::size_t i = 0; i < alts.size(); ++i) {
                const std::string sub = fmt::format("{}/{}/{}", path, key, i);
                if (plain) {
                    g_.rule(nt, {value(alts[i], sub)});
                } else {
                    g_.rule(nt, {value(keep(merge(rest, alts[i], sub)), sub)});
                }
            }
            return;
        }
        std::set<std::string> types;
        if (schema.contains("type")) {
            const json& t = schema["type"];
            if (t.is_string()) {
                types.insert(t.get<std::string>());
            } else if (t.is_array()) {
                for (const json& x : t) {
                    if (!x.is_string()) error_at(path, "\"type\" must be a string or a list of strings");
                    types.insert(x.get<std::string>());
                }
            } else {
                error_at(path, "\"type\" must be a string or a list of strings");
            }
            for (const std::string& x : types) {
                static const std::set<std::string> known{"null", "boolean", "object", "array", "number", "integer", "string"};
                if (!known.count(x)) error_at(path, fmt::format("unknown type \"{}\"", x));
            }
        } else {
            types = {"null", "boolean", "object", "array", "number", "string"};
        }
        auto type_of = [](const json& v) -> std::string {
            if (v.is_null()) return "null";
            if (v.is_boolean()) return "boolean";
            if (v.is_object()) return "object";
            if (v.is_array()) return "array";
            if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
            if (v.is_number()) return v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())) ? "integer" : "number";
            return "string";
        };
        auto fits = [&](const json& v) {
            const std::string t = type_of(v);
            return types.count(t) || (t == "integer" && types.count("number"));
        };
        if (schema.contains("const")) {
            if (fits(schema["const"])) g_.rule(nt, {lit(schema["const"].dump())});
            return;
        }
        if (schema.contains("enum")) {
            const json& values = schema["enum"];
            if (!values.is_array()) error_at(path, "\"enum\" must be a list");
            for (const json& v : values) {
                if (fits(v)) g_.rule(nt, {lit(v.dump())});
            }
            return;
        }
        if (types.count("null")) g_.rule(nt, {lit("null")});
        if (types.count("boolean")) {
            g_.rule(nt, {lit("true")});
            g_.rule(nt, {lit("false")});
        }
        if (types.count("number")) {
            g_.rule(nt, {number(schema, path, false)});
        } else if (types.count("integer")) {
            g_.rule(nt, {number(schema, path, true)});
        }
        if (types.count("string")) g_.rule(nt, {string(schema, path)});
        if (types.count("array")) array(nt, schema, path);
        if (types.count("object")) object(nt, schema, path);
    }

    Symbol number(const json& schema, const std::string& path, bool integer) {
        std::vector<ExprId> parts;
        auto bound = [&](const char* key, const char* op) {
            if (!schema.contains(key)) return;
            const json& v = schema[key];
            if (v.is_boolean()) return;  // draft 4 form, read with its minimum or maximum
            if (!v.is_number()) error_at(path, fmt::format("\"{}\" must be a number", key));
            parts.push_back(numbers_.compare(op, to_decimal(v)));
        };
        const bool old_exclusive_min = schema.contains("exclusiveMinimum") && schema["exclusiveMinimum"] == true;
        const bool old_exclusive_max = schema.contains("exclusiveMaximum") && schema["exclusiveMaximum"] == true;
        bound("minimum", old_exclusive_min ? ">" : ">=");
        bound("maximum", old_exclusive_max ? "<" : "<=");
        bound("exclusiveMinimum", ">");
        bound("exclusiveMaximum", "<");
        if (parts.empty()) {
            if (!integer) return number_lexeme();
            return g_.terminal(b_.concat(b_.optional(b_.literal("-")), numbers_.integer()), "integer");
        }
        // Bounded numbers are written without an exponent.
        if (integer) parts.push_back(b_.concat(b_.optional(b_.literal("-")), numbers_.integer()));
        return g_.terminal(b_.both(std::move(parts)), integer ? "integer" : "number");
    }

    Symbol string(const json& schema, const std::string& path) {
        std::vector<ExprId> parts;
        const auto min = count(schema, "minLength", path);
        const auto max = count(schema, "maxLength", path);
        if (min || max) parts.push_back(b_.repeat(json_char_, min.value_or(0), max.value_or(kUnbounded)));
        if (schema.contains("pattern")) {
            const json& p = schema["pattern"];
            if (!p.is_string()) error_at(path, "\"pattern\" must be a string");
            RegexOptions o;
            o.json_string = true;
            o.json_padding_char = json_char_;
            try {
                parts.push_back(compile_regex(b_, p.get<std::string>(), o));
            } catch (const RegexError& e) {
                error_at(path + "/pattern", e.what());
            }
        }
        if (schema.contains("format")) {
            const json& f = schema["format"];
            if (!f.is_string()) error_at(path, "\"format\" must be a string");
            auto it = formats().find(f.get<std::string>());
            if (it == formats().end()) error_at(path, fmt::format("unsupported format \"{}\"", f.get<std::string>()));
            RegexOptions o;
            o.json_string = true;
            parts.push_back(compile_regex(b_, it->second, o));
        }
        if (parts.empty()) return string_lexeme();
        return g_.terminal(b_.concat(std::vector<ExprId>{quote_, b_.both(std::move(parts)), quote_}), "string");
    }

    void array(Symbol nt, const json& schema, const std::string& path) {
        std::vector<std::pair<const json*, std::string>> prefix;
        const json* rest = nullptr;
        std::string rest_path = path + "/items";
        static const json yes = true;
        if (schema.contains("prefixItems")) {
            const json& p = schema["prefixItems"];
            if (!p.is_array()) error_at(path, "\"prefixItems\" must be a list");
            for (std::size_t i = 0; i < p.size(); ++i) prefix.push_back({&p[i], fmt::format("{}/prefixItems/{}", path, i)});
            rest = schema.contains("items") ? &schema["items"] : &yes;
        } else if (schema.contains("items") && schema["items"].is_array()) {
            const json& p = schema["items"];
            for (std::size_t i = 0; i < p.size(); ++i) prefix.push_back({&p[i], fmt::format("{}/items/{}", path, i)});
            rest = schema.contains("additionalItems") ? &schema["additionalItems"] : &yes;
            rest_path = path + "/additionalItems";
        } else {
            rest = schema.contains("items") ? &schema["items"] : &yes;
        }
        const std::uint32_t min = count(schema, "minItems", path).value_or(0);
        std::optional<std::uint32_t> max = count(schema, "maxItems", path);
        const bool rest_allowed = !(rest->is_boolean() && !rest->get<bool>());
        if (!rest_allowed) max = std::min<std::uint32_t>(max.value_or(kMaxCount), static_cast<std::uint32_t>(prefix.size()));
        if (max && *max < min) return;  // no array fits
        const Symbol comma = lit(",");
        auto element = [&](std::uint32_t i) {
            return i < prefix.size() ? value(*prefix[i].first, prefix[i].second) : value(*rest, rest_path);
        };
        // tail[i]: the elements from index i on, each after a comma.
        const std::uint32_t fixed = std::max<std::uint32_t>(min, static_cast<std::uint32_t>(prefix.size()));
        const std::uint32_t last = max ? *max : fixed;
        std::vector<Symbol> tail(last + 1);
        if (max) {
            tail[last] = g_.sequence({}, cls_);
        } else {
            // Past the fixed part: any number of further elements.
            tail[last] = g_.star(g_.sequence({comma, element(last)}, cls_), cls_);
        }
        for (std::uint32_t i = last; i-- > 1;) {
            const Symbol t = g_.nonterminal("elements", cls_);
            g_.rule(t, {comma, element(i), tail[i + 1]});
            if (i >= min) g_.rule(t, {});
            tail[i] = t;
        }
        if (min == 0) g_.rule(nt, {lit("["), lit("]")});
        if (last >= 1) g_.rule(nt, {lit("["), element(0), tail[1], lit("]")});
        else if (!max) g_.rule(nt, {lit("["), element(0), tail[0], lit("]")});
    }

    void object(Symbol nt, const json& schema, const std::string& path) {
        struct Property {
            std::string name;
            const json* schema;
            std::string path;
            bool required;
        };
        std::vector<Property> props;
        std::set<std::string> required;
        if (schema.contains("required")) {
            const json& r = schema["required"];
            if (!r.is_array()) error_at(path, "\"required\" must be a list");
            for (const json& x : r) {
                if (!x.is_string()) error_at(path, "\"required\" must list strings");
                required.insert(x.get<std::string>());
            }
        }
        static const json yes = true;
        const json& additional = schema.contains("additionalProperties") ? schema["additionalProperties"] : yes;
        const std::string additional_path = path + "/additionalProperties";
        if (schema.contains("properties")) {
            const json& p = schema["properties"];
            if (!p.is_object()) error_at(path, "\"properties\" must be an object");
            for (const auto& [name, sub] : p.items()) {
                props.push_back({name, &sub, path + "/properties/" + pointer_escape(name), required.count(name) > 0});
            }
        }
        if (schema.contains("required")) {
            for (const json& x : schema["required"]) {
                const std::string name = x.get<std::string>();
                const bool declared = std::any_of(props.begin(), props.end(), [&](const Property& p) { return p.name == name; });
                if (!declared) props.push_back({name, &additional, additional_path, true});
            }
        }
        std::vector<ExprId> keys;
        for (const Property& p : props) keys.push_back(b_.literal(json(p.name).dump()));
        std::optional<Symbol> extra;
        if (!(additional.is_boolean() && !additional.get<bool>())) {
            const ExprId key = keys.empty() ? any_string_ : b_.both({any_string_, b_.negate(b_.alt(keys))});
            extra = g_.sequence({g_.terminal(key, "property name"), lit(":"), value(additional, additional_path)}, cls_);
        }
        const Symbol comma = lit(",");
        const std::size_t n = props.size();
        // after[i][e]: properties from index i on; e when one was already written.
        std::vector<std::array<Symbol, 2>> after(n + 1);
        for (int e = 0; e < 2; ++e) {
            const Symbol t = g_.nonterminal("members", cls_);
            g_.rule(t, {});
            if (extra) {
                const Symbol more = g_.star(g_.sequence({comma, *extra}, cls_), cls_);
                if (e) {
                    g_.rule(t, {comma, *extra, more});
                } else {
                    g_.rule(t, {*extra, more});
                }
            }
            after[n][e] = t;
        }
        for (std::size_t i = n; i-- > 0;) {
            const Property& p = props[i];
            const Symbol kv = g_.sequence({g_.terminal(keys[i], json(p.name).dump()), lit(":"), value(*p.schema, p.path)}, cls_);
            for (int e = 0; e < 2; ++e) {
                const Symbol t = g_.nonterminal("members", cls_);
                if (e) {
                    g_.rule(t, {comma, kv, after[i + 1][1]});
                } else {
                    g_.rule(t, {kv, after[i + 1][1]});
                }
                if (!p.required) g_.rule(t, {after[i + 1][e]});
                after[i][e] = t;
            }
        }
        g_.rule(nt, {lit("{"), after[0][0], lit("}")});
    }

    GrammarBuilder& g_;
    ExprBuilder& b_;
    std::uint32_t cls_;
    const json& root_;
    NumberTerms numbers_;
    ExprId json_char_ = kNothing, quote_ = kNothing, any_string_ = kNothing;
    std::optional<Symbol> any_, nothing_;
    std::map<const json*, Symbol> memo_;
    std::deque<json> merged_;
};

}  // namespace

void compile_json_schema(GrammarBuilder& g, std::uint32_t cls, Symbol start, std::string_view schema_json,
                         const ParserLimits&) {
    // Syntax errors, and numbers beyond the reader's range, come back as a
    // value rather than as an exception.
    json root = json::parse(schema_json, nullptr, false);
    if (root.is_discarded()) {
        struct FirstError : nlohmann::json_sax<json> {
            std::string message;
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
                message = e.what();
                return false;
            }
        } sax;
        json::sax_parse(schema_json, &sax);
        base::fail("JSON schema is not valid JSON: {}", sax.message);
    }
    // The compiler recurses over the schema's values.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : schema_json) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    if (deepest > kMaxGrammarNesting)
        base::fail("JSON schema error: values nested too deeply (more than {} levels)", kMaxGrammarNesting);
    try {
        SchemaCompiler compiler(g, cls, root);
        g.rule(start, {compiler.value(root, "")});
    } catch (const json::exception& e) {
        // A keyword's value of an unexpected kind that no check above names.
        base::fail("JSON schema error: {}", e.what());
    }
}

}  // namespace constraint::detail
