// From a grammar set to a compiled grammar: front ends, then the clean-up the
// parser relies on (no nullable lexemes, only productive rules).

#include "platform/base/error.hpp"
#include "platform/constraint/constraint.hpp"
#include "platform/constraint/grammar.hpp"
#include "platform/constraint/regex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace constraint {

using namespace detail;

GrammarSet GrammarSet::regex(std::string pattern) {
    GrammarSet set;
    GrammarEntry entry;
    entry.regex = std::move(pattern);
    set.entries.push_back(std::move(entry));
    return set;
}

GrammarSet GrammarSet::lark(std::string text) {
    GrammarSet set;
    GrammarEntry entry;
    entry.lark = std::move(text);
    set.entries.push_back(std::move(entry));
    return set;
}

GrammarSet GrammarSet::json_schema(std::string schema_json) {
    GrammarSet set;
    GrammarEntry entry;
    entry.json_schema = std::move(schema_json);
    set.entries.push_back(std::move(entry));
    return set;
}

namespace {

void compute_byte_classes(const ExprBuilder& exprs, CompiledGrammar& out) {
    std::array<std::uint16_t, 256> cls{};
    std::uint16_t count = 1;
    for (const ByteSet& set : exprs.byte_sets()) {
        // Split every class by membership in `set`.
        std::array<int, 512> remap;
        remap.fill(-1);
        std::uint16_t next = 0;
        for (int b = 0; b < 256; ++b) {
            const int key = cls[b] * 2 + (set.has(static_cast<std::uint8_t>(b)) ? 1 : 0);
            if (remap[key] < 0) remap[key] = next++;
            cls[b] = static_cast<std::uint16_t>(remap[key]);
        }
        count = next;
    }
    out.class_bytes.assign(count, 0);
    std::vector<bool> seen(count, false);
    for (int b = 0; b < 256; ++b) {
        out.byte_class[b] = static_cast<std::uint8_t>(cls[b]);
        if (!seen[cls[b]]) {
            seen[cls[b]] = true;
            out.class_bytes[cls[b]] = static_cast<std::uint8_t>(b);
        }
    }
}

std::shared_ptr<const CompiledGrammar> finish(GrammarBuilder& g, Symbol entry, std::uint32_t entry_class,
                                              std::shared_ptr<const TokenEnvironment> env,
                                              const ParserLimits& limits, std::optional<std::size_t> max_tokens) {
    auto out = std::make_shared<CompiledGrammar>();
    out->env = std::move(env);
    out->limits = limits;
    out->max_tokens = max_tokens;

    const Symbol top = g.nonterminal("top", entry_class);
    g.rule(top, {entry});
    if (g.symbol_count() + g.exprs.size() > limits.max_grammar_size) {
        base::fail("grammar too large: {} symbols and terms, the limit is {}", g.symbol_count() + g.exprs.size(),
                   limits.max_grammar_size);
    }
    compute_byte_classes(g.exprs, *out);
    std::size_t fuel = limits.regex_fuel;

    // A lexeme that matches the empty string becomes "the lexeme without the
    // empty string, or nothing", so that every lexeme consumes at least one byte.
    std::vector<bool> ignored(g.lexemes.size(), false);
    for (const auto& list : g.class_ignore) {
        for (std::uint32_t lex : list) ignored[lex] = true;
    }
    std::vector<Symbol> replacement(g.lexemes.size(), 0);
    const std::size_t lexeme_count = g.lexemes.size();
    for (std::uint32_t lex = 0; lex < lexeme_count; ++lex) {
        const ExprId expr = g.lexemes[lex].expr;
        if (!g.exprs.nullable(expr)) continue;
        if (ignored[lex]) base::fail("ignored terminal {} matches the empty string", g.lexemes[lex].name);
        const std::string name = g.lexemes[lex].name;
        const ExprId nonempty = g.exprs.both({expr, g.exprs.negate(kEpsilon)});
        const Symbol opt = g.nonterminal(name + "?", 0);
        g.rule(opt, {});
        if (g.exprs.nonempty(nonempty, out->class_bytes, fuel)) g.rule(opt, {g.terminal(nonempty, name)});
        replacement[lex] = opt;
    }
    for (auto& [lhs, rhs] : g.rules) {
        for (Symbol& s : rhs) {
            if (is_terminal(s) && symbol_index(s) < lexeme_count && replacement[symbol_index(s)] != 0) {
                s = replacement[symbol_index(s)];
            }
        }
    }

    // Keep only rules whose symbols can all derive some string.
    std::vector<bool> lexeme_ok(g.lexemes.size());
    for (std::size_t lex = 0; lex < g.lexemes.size(); ++lex) {
        lexeme_ok[lex] = g.exprs.nonempty(g.lexemes[lex].expr, out->class_bytes, fuel);
    }
    const std::size_t nts = g.nt_names.size();
    std::vector<bool> productive(nts, false);
    auto symbol_ok = [&](Symbol s) { return is_terminal(s) ? lexeme_ok[symbol_index(s)] : productive[s]; };
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [lhs, rhs] : g.rules) {
            if (productive[lhs]) continue;
            if (std::all_of(rhs.begin(), rhs.end(), symbol_ok)) {
                productive[lhs] = true;
                changed = true;
            }
        }
    }
    if (!productive[top]) base::fail("the grammar matches no string");

    out->exprs = g.exprs;
    out->lexemes = g.lexemes;
    out->nt_names = g.nt_names;
    out->class_ignore = g.class_ignore;
    out->nt_rules.assign(nts, {});
    out->start = top;
    for (const auto& [lhs, rhs] : g.rules) {
        if (!productive[lhs] || !std::all_of(rhs.begin(), rhs.end(), symbol_ok)) continue;
        const std::uint32_t rule = static_cast<std::uint32_t>(out->rule_lhs.size());
        if (rule >= CompiledGrammar::kRuleEnd) base::fail("grammar too large");
        out->rule_lhs.push_back(lhs);
        out->rule_class.push_back(g.nt_class[lhs]);
        out->rule_start.push_back(static_cast<std::uint32_t>(out->rhs.size()));
        out->rhs.insert(out->rhs.end(), rhs.begin(), rhs.end());
        out->rhs.push_back(CompiledGrammar::kRuleEnd | rule);
        out->pos_rule.resize(out->rhs.size(), rule);
        out->nt_rules[lhs].push_back(rule);
    }
    out->nt_nullable.assign(nts, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::uint32_t rule = 0; rule < out->rule_lhs.size(); ++rule) {
            const std::uint32_t lhs = out->rule_lhs[rule];
            if (out->nt_nullable[lhs]) continue;
            bool all = true;
            for (std::uint32_t pos = out->rule_start[rule]; !is_rule_end(out->rhs[pos]); ++pos) {
                const Symbol s = out->rhs[pos];
                if (is_terminal(s) || !out->nt_nullable[s]) {
                    all = false;
                    break;
                }
            }
            if (all) {
                out->nt_nullable[lhs] = 1;
                changed = true;
            }
        }
    }
    return out;
}

}  // namespace

ParserFactory::ParserFactory(std::shared_ptr<const TokenEnvironment> env, ParserLimits limits)
    : env_(std::move(env)), limits_(limits) {
    if (!env_) base::panic("ParserFactory needs a token environment");
}

std::shared_ptr<const CompiledGrammar> ParserFactory::compile(const GrammarSet& set) const {
    if (set.entries.empty()) base::fail("the grammar set has no entries");
    GrammarBuilder g;
    std::vector<std::optional<Symbol>> compiled(set.entries.size());
    std::vector<std::uint32_t> classes(set.entries.size(), 0);
    std::function<Symbol(std::size_t)> compile_entry;
    EntryResolver resolve = [&](const std::string& name) -> Symbol {
        for (std::size_t i = 0; i < set.entries.size(); ++i) {
            if (set.entries[i].name && *set.entries[i].name == name) return compile_entry(i);
        }
        base::fail("unknown grammar reference @{}", name);
    };
    compile_entry = [&](std::size_t i) -> Symbol {
        if (compiled[i]) return *compiled[i];
        const GrammarEntry& entry = set.entries[i];
        const std::string label = entry.name ? *entry.name : fmt::format("#{}", i);
        const int kinds = entry.lark.has_value() + entry.json_schema.has_value() + entry.regex.has_value();
        if (kinds != 1) base::fail("grammar {} must have exactly one of a Lark text, a JSON schema and a regular expression", label);
        const std::uint32_t cls = g.new_class();
        classes[i] = cls;
        const Symbol start = g.nonterminal(label, cls);
        compiled[i] = start;
        try {
            if (entry.regex) {
                const ExprId expr = compile_regex(g.exprs, *entry.regex, {});
                g.rule(start, {g.terminal(expr, "regex")});
            } else if (entry.lark) {
                compile_lark(g, cls, start, *entry.lark, *env_, resolve);
            } else {
                compile_json_schema(g, cls, start, *entry.json_schema, limits_);
            }
        } catch (const base::Error& e) {
            if (set.entries.size() == 1 || std::string_view(e.what()).starts_with("in grammar ")) throw;
            base::fail("in grammar {}: {}", label, e.what());
        }
        return start;
    };
    const Symbol entry = compile_entry(0);
    return finish(g, entry, classes[0], env_, limits_, set.max_tokens);
}

std::unique_ptr<Matcher> ParserFactory::create_matcher(const GrammarSet& set) const {
    return std::make_unique<Matcher>(compile(set));
}

}  // namespace constraint
