#pragma once
// The context-free grammar over lexemes that every front end (regular
// expression, Lark, JSON schema) builds, and its compiled, immutable form.

#include "platform/constraint/constraint.hpp"
#include "platform/constraint/expr.hpp"

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace constraint::detail {

using Symbol = std::uint32_t;
inline constexpr Symbol kTerminalBit = 0x80000000u;
inline bool is_terminal(Symbol s) { return (s & kTerminalBit) != 0; }
inline std::uint32_t symbol_index(Symbol s) { return s & ~kTerminalBit; }
// In a compiled grammar's rule array: the marker after a rule's symbols.
inline constexpr Symbol kRuleEndBit = 0x40000000u;
inline bool is_rule_end(Symbol s) { return (s & (kTerminalBit | kRuleEndBit)) == kRuleEndBit; }

struct Lexeme {
    ExprId expr;
    std::string name;
    bool special = false;  // a special token: may not be split over tokens
};

// Every grammar entry compiled into the set is one "class": its rules share
// the entry's ignored lexemes (Lark %ignore, JSON white space).
class GrammarBuilder {
public:
    ExprBuilder exprs;
    std::vector<Lexeme> lexemes;
    std::vector<std::string> nt_names;
    std::vector<std::uint32_t> nt_class;
    std::vector<std::pair<Symbol, std::vector<Symbol>>> rules;
    std::vector<std::vector<std::uint32_t>> class_ignore;

    std::uint32_t new_class() {
        class_ignore.emplace_back();
        return static_cast<std::uint32_t>(class_ignore.size() - 1);
    }
    Symbol nonterminal(std::string name, std::uint32_t cls) {
        nt_names.push_back(std::move(name));
        nt_class.push_back(cls);
        return static_cast<Symbol>(nt_names.size() - 1);
    }
    // The terminal of a lexeme; lexemes with the same term are one terminal.
    Symbol terminal(ExprId expr, const std::string& name, bool special = false) {
        auto [it, inserted] = lexeme_index_.try_emplace(expr, static_cast<std::uint32_t>(lexemes.size()));
        if (inserted) lexemes.push_back({expr, name, special});
        return it->second | kTerminalBit;
    }
    void rule(Symbol lhs, std::vector<Symbol> rhs) {
        symbols_ += rhs.size() + 1;
        rules.emplace_back(lhs, std::move(rhs));
    }
    std::size_t symbol_count() const { return symbols_; }

    // Small shapes, each a fresh nonterminal of class `cls`.
    Symbol optional(Symbol s, std::uint32_t cls) {
        Symbol n = nonterminal("opt", cls);
        rule(n, {});
        rule(n, {s});
        return n;
    }
    Symbol star(Symbol s, std::uint32_t cls) {
        Symbol n = nonterminal("star", cls);
        rule(n, {});
        rule(n, {n, s});
        return n;
    }
    Symbol plus(Symbol s, std::uint32_t cls) {
        Symbol n = nonterminal("plus", cls);
        rule(n, {s});
        rule(n, {n, s});
        return n;
    }
    Symbol sequence(std::vector<Symbol> items, std::uint32_t cls) {
        Symbol n = nonterminal("seq", cls);
        rule(n, std::move(items));
        return n;
    }

private:
    std::unordered_map<ExprId, std::uint32_t> lexeme_index_;
    std::size_t symbols_ = 0;
};

// Turns the entry named `name` of the set into a nonterminal (compiling it on
// first use); fails when the set has no such entry.
using EntryResolver = std::function<Symbol(const std::string& name)>;

void compile_lark(GrammarBuilder& g, std::uint32_t cls, Symbol start, std::string_view text,
                  const TokenEnvironment& env, const EntryResolver& resolve);
void compile_json_schema(GrammarBuilder& g, std::uint32_t cls, Symbol start, std::string_view schema_json,
                         const ParserLimits& limits);

}  // namespace constraint::detail

namespace constraint {

// A grammar ready for matchers: rules flattened for the Earley parser, the
// lexemes, and the byte classes of the lexer.
class CompiledGrammar {
public:
    static constexpr detail::Symbol kRuleEnd = detail::kRuleEndBit;

    std::shared_ptr<const TokenEnvironment> env;
    ParserLimits limits;
    std::optional<std::size_t> max_tokens;

    detail::ExprBuilder exprs;
    std::vector<detail::Lexeme> lexemes;
    std::vector<std::string> nt_names;

    // rhs: every rule's symbols followed by kRuleEnd | rule id; an Earley item's
    // position is an index into it.
    std::vector<detail::Symbol> rhs;
    std::vector<std::uint32_t> rule_start;
    std::vector<std::uint32_t> rule_lhs;
    std::vector<std::uint32_t> rule_class;
    std::vector<std::uint32_t> pos_rule;  // the rule of every position of rhs
    std::vector<std::vector<std::uint32_t>> nt_rules;
    std::vector<std::uint8_t> nt_nullable;
    std::vector<std::vector<std::uint32_t>> class_ignore;
    std::uint32_t start = 0;  // the top nonterminal, with the single rule top -> entry

    std::array<std::uint8_t, 256> byte_class{};
    std::vector<std::uint8_t> class_bytes;  // one representative byte per class
};

}  // namespace constraint
