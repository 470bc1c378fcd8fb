// The matcher: a lazily built lexer DFA (sets of lexeme derivatives) under an
// Earley parser over lexemes. Lexemes are matched greedily: a lexeme ends only
// when the next byte cannot extend it, and then the byte starts the next one.
//
// A mask is one walk over the vocabulary trie carrying (lexer state, parser
// node). Inside a lexeme a step is one table look-up; at a lexeme boundary the
// parser node moves to a speculative Earley row, built once per mask for each
// (node, lexer state) and shared by every token that crosses the same boundary.

#include "platform/base/error.hpp"
#include "platform/constraint/constraint.hpp"
#include "platform/constraint/grammar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <bit>
#include <deque>
#include <map>
#include <unordered_map>

namespace constraint {

using namespace detail;

std::size_t TokenMask::count() const {
    std::size_t n = 0;
    for (std::uint32_t w : words) n += static_cast<std::size_t>(std::popcount(w));
    return n;
}

std::vector<TokenId> TokenMask::allowed_tokens() const {
    std::vector<TokenId> out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint32_t bits = words[w]; bits; bits &= bits - 1) {
            out.push_back(static_cast<TokenId>(w * 32 + static_cast<std::size_t>(std::countr_zero(bits))));
        }
    }
    return out;
}

namespace {

constexpr std::uint32_t kDead = 0;
constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

class Lexer {
public:
    explicit Lexer(const CompiledGrammar& g)
        : g_(g), exprs_(g.exprs), classes_(static_cast<std::uint32_t>(g.class_bytes.size())) {
        states_.push_back({});
        flags_.push_back(0);
        trans_.assign(classes_, kDead);
    }

    std::uint32_t step(std::uint32_t s, std::uint8_t b) {
        const std::uint32_t cls = g_.byte_class[b];
        const std::uint32_t t = trans_[s * classes_ + cls];
        return t != kUnknown ? t : compute(s, cls);
    }
    bool accepting(std::uint32_t s) const { return flags_[s] & kAccepting; }
    // Inside a special token: a token may not end here.
    bool mid_special(std::uint32_t s) const { return flags_[s] & kMidSpecial; }
    const std::vector<std::uint32_t>& accepted(std::uint32_t s) const { return states_[s].accepts; }

    bool can_continue(std::uint32_t s) {
        for (std::uint32_t c = 0; c < classes_; ++c) {
            if (step(s, g_.class_bytes[c]) != kDead) return true;
        }
        return false;
    }

    std::uint32_t start_state(const std::vector<std::uint32_t>& lexemes) {
        auto it = starts_.find(lexemes);
        if (it != starts_.end()) return it->second;
        std::vector<std::pair<std::uint32_t, ExprId>> pairs;
        pairs.reserve(lexemes.size());
        for (std::uint32_t lex : lexemes) pairs.push_back({lex, g_.lexemes[lex].expr});
        const std::uint32_t s = intern(std::move(pairs));
        starts_.emplace(lexemes, s);
        return s;
    }

private:
    static constexpr std::uint8_t kAccepting = 1;
    static constexpr std::uint8_t kMidSpecial = 2;

    struct State {
        std::vector<std::pair<std::uint32_t, ExprId>> pairs;
        std::vector<std::uint32_t> accepts;
    };

    std::uint32_t compute(std::uint32_t s, std::uint32_t cls) {
        const std::uint8_t b = g_.class_bytes[cls];
        std::vector<std::pair<std::uint32_t, ExprId>> next;
        for (const auto& [lex, expr] : states_[s].pairs) {
            const ExprId d = exprs_.derivative(expr, b);
            if (d != kNothing) next.push_back({lex, d});
        }
        const std::uint32_t t = intern(std::move(next));
        trans_[s * classes_ + cls] = t;
        return t;
    }

    std::uint32_t intern(std::vector<std::pair<std::uint32_t, ExprId>> pairs) {
        std::erase_if(pairs, [&](const auto& p) {
            std::size_t fuel = g_.limits.regex_fuel;
            return !exprs_.nonempty(p.second, g_.class_bytes, fuel);
        });
        if (pairs.empty()) return kDead;
        std::string key(pairs.size() * 8, '\0');
        std::memcpy(key.data(), pairs.data(), key.size());
        auto [it, inserted] = index_.try_emplace(std::move(key), static_cast<std::uint32_t>(states_.size()));
        if (!inserted) return it->second;
        if (states_.size() >= g_.limits.max_lexer_states) {
            base::fail("the grammar needs more than {} lexer states", g_.limits.max_lexer_states);
        }
        State st;
        bool all_special = true;
        for (const auto& [lex, expr] : pairs) {
            if (exprs_.nullable(expr)) st.accepts.push_back(lex);
            all_special &= g_.lexemes[lex].special;
        }
        std::uint8_t flags = 0;
        if (!st.accepts.empty()) flags |= kAccepting;
        if (st.accepts.empty() && all_special) flags |= kMidSpecial;
        st.pairs = std::move(pairs);
        states_.push_back(std::move(st));
        flags_.push_back(flags);
        trans_.resize(trans_.size() + classes_, kUnknown);
        return it->second;
    }

    const CompiledGrammar& g_;
    ExprBuilder exprs_;
    std::uint32_t classes_;
    std::vector<State> states_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint32_t> trans_;
    std::unordered_map<std::string, std::uint32_t> index_;
    std::map<std::vector<std::uint32_t>, std::uint32_t> starts_;
};

struct Item {
    std::uint32_t pos;
    std::uint32_t origin;
};

struct Row {
    std::vector<Item> items;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> waiting;  // (nonterminal after the dot, item)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scans;    // (lexeme after the dot, item)
    std::uint32_t lexer_start = kDead;
    bool accepting = false;
};

// Rows by index: the real rows up to `base`, then a speculative chain.
struct RowLookup {
    const std::vector<Row>* real;
    std::size_t base;
    const std::vector<const Row*>* chain;

    const Row& operator()(std::uint32_t j) const {
        return j <= base ? (*real)[j] : *(*chain)[j - base - 1];
    }
};

class RowBuilder {
public:
    explicit RowBuilder(const CompiledGrammar& g) : g_(g) {
        top_done_ = g.rule_start[g.nt_rules[g.start].at(0)] + 1;
    }

    Row build(const std::vector<Item>& seeds, std::uint32_t k, const RowLookup& rows, Lexer& lexer,
              std::size_t& budget) {
        items_.clear();
        clear_set();
        for (const Item& s : seeds) add(s);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item it = items_[i];
            const Symbol s = g_.rhs[it.pos];
            if (is_terminal(s)) continue;
            if (is_rule_end(s)) {
                // Completions within this row come from nullable symbols, which
                // prediction has already stepped over.
                if (it.origin == k) continue;
                const std::uint32_t lhs = g_.rule_lhs[s & ~kRuleEndBit];
                const Row& origin = rows(it.origin);
                auto lo = std::lower_bound(origin.waiting.begin(), origin.waiting.end(),
                                           std::pair<std::uint32_t, std::uint32_t>{lhs, 0});
                for (; lo != origin.waiting.end() && lo->first == lhs; ++lo) {
                    const Item& w = origin.items[lo->second];
                    add({w.pos + 1, w.origin});
                }
            } else {
                for (std::uint32_t rule : g_.nt_rules[s]) add({g_.rule_start[rule], k});
                if (g_.nt_nullable[s]) add({it.pos + 1, it.origin});
            }
            if (items_.size() > g_.limits.max_items_in_row) {
                base::fail("a parser row holds more than {} items", g_.limits.max_items_in_row);
            }
        }
        if (items_.size() > budget) {
            base::fail("the parser needed more than {} items in one step", g_.limits.step_max_items);
        }
        budget -= items_.size();

        Row row;
        row.items = items_;
        classes_.clear();
        allowed_.clear();
        for (std::uint32_t idx = 0; idx < items_.size(); ++idx) {
            const Item& it = items_[idx];
            const Symbol s = g_.rhs[it.pos];
            if (is_terminal(s)) {
                row.scans.push_back({symbol_index(s), idx});
                allowed_.push_back(symbol_index(s));
            } else if (!is_rule_end(s)) {
                row.waiting.push_back({s, idx});
            } else if (it.pos == top_done_ && it.origin == 0) {
                row.accepting = true;
            }
            classes_.push_back(g_.rule_class[g_.pos_rule[it.pos]]);
        }
        std::sort(row.scans.begin(), row.scans.end());
        std::sort(row.waiting.begin(), row.waiting.end());
        std::sort(classes_.begin(), classes_.end());
        classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
        for (std::uint32_t cls : classes_) {
            allowed_.insert(allowed_.end(), g_.class_ignore[cls].begin(), g_.class_ignore[cls].end());
        }
        std::sort(allowed_.begin(), allowed_.end());
        allowed_.erase(std::unique(allowed_.begin(), allowed_.end()), allowed_.end());
        row.lexer_start = allowed_.empty() ? kDead : lexer.start_state(allowed_);
        return row;
    }

    // Items that scan one of `lexemes` (sorted) in `row`, advanced.
    static void scan(const Row& row, const std::vector<std::uint32_t>& lexemes, std::vector<Item>& out) {
        out.clear();
        for (std::uint32_t lex : lexemes) {
            auto lo = std::lower_bound(row.scans.begin(), row.scans.end(),
                                       std::pair<std::uint32_t, std::uint32_t>{lex, 0});
            for (; lo != row.scans.end() && lo->first == lex; ++lo) {
                const Item& it = row.items[lo->second];
                out.push_back({it.pos + 1, it.origin});
            }
        }
    }

private:
    void clear_set() {
        const std::size_t want = std::max<std::size_t>(64, std::bit_ceil(items_capacity_ * 2));
        if (set_.size() < want) set_.assign(want, kEmptySlot);
        for (std::uint64_t& slot : set_) slot = kEmptySlot;
    }
    void add(Item it) {
        const std::uint64_t key = (static_cast<std::uint64_t>(it.pos) << 32) | it.origin;
        if ((items_.size() + 1) * 2 > set_.size()) grow();
        std::size_t mask = set_.size() - 1;
        std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (set_[h] != kEmptySlot) {
            if (set_[h] == key) return;
            h = (h + 1) & mask;
        }
        set_[h] = key;
        items_.push_back(it);
        items_capacity_ = std::max(items_capacity_, items_.size());
    }
    void grow() {
        set_.assign(set_.size() * 2, kEmptySlot);
        const std::size_t mask = set_.size() - 1;
        for (const Item& it : items_) {
            const std::uint64_t key = (static_cast<std::uint64_t>(it.pos) << 32) | it.origin;
            std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
            while (set_[h] != kEmptySlot) h = (h + 1) & mask;
            set_[h] = key;
        }
    }

    static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
    const CompiledGrammar& g_;
    std::uint32_t top_done_;
    std::vector<Item> items_;
    std::vector<std::uint64_t> set_;
    std::size_t items_capacity_ = 0;
    std::vector<std::uint32_t> classes_;
    std::vector<std::uint32_t> allowed_;
};

std::string describe_token(const TokenEnvironment& env, TokenId t) {
    std::string_view bytes = env.token_bytes(t);
    std::string text;
    for (char c : env.is_special(t) ? bytes.substr(1) : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text.push_back('\\');
            text.push_back(c);
        } else if (u < 0x20 || u == 0x7F) {
            text += fmt::format("\\x{:02x}", u);
        } else {
            text.push_back(c);
        }
    }
    return fmt::format("{} \"{}\"", t, text);
}

}  // namespace

struct Matcher::Impl {
    std::shared_ptr<const CompiledGrammar> g;
    const TokenEnvironment& env;
    Lexer lexer;
    RowBuilder builder;
    std::vector<Row> rows;
    std::uint32_t lexer_state = kDead;
    bool pending = false;  // bytes of an unfinished lexeme have been consumed
    bool stopped = false;
    std::string error;

    struct Checkpoint {
        std::size_t rows;
        std::uint32_t lexer_state;
        bool pending;
        bool stopped;
    };
    std::vector<Checkpoint> history;

    // Speculative rows of the current mask; node 0 is the last real row.
    struct SpecNode {
        Row row;
        std::uint32_t depth = 0;
        std::vector<const Row*> chain;
    };
    std::deque<SpecNode> spec;
    std::unordered_map<std::uint64_t, std::uint32_t> commits;
    std::vector<Item> seeds;
    std::size_t budget = 0;

    struct Frame {
        std::uint32_t end;
        std::uint32_t lexer_state;
        std::uint32_t node;
    };
    std::vector<Frame> frames;

    explicit Impl(std::shared_ptr<const CompiledGrammar> grammar)
        : g(std::move(grammar)), env(*g->env), lexer(*g), builder(*g) {
        budget = g->limits.step_max_items;
        const std::vector<Item> first{{g->rule_start[g->nt_rules[g->start].at(0)], 0}};
        std::vector<Row> none;
        rows.push_back(builder.build(first, 0, RowLookup{&none, 0, nullptr}, lexer, budget));
        lexer_state = rows.back().lexer_start;
        reset_spec();
        stopped = !can_extend() && accepting_now();
    }

    void reset_spec() {
        spec.clear();
        spec.emplace_back();
        commits.clear();
        budget = g->limits.step_max_items;
    }

    const Row& node_row(std::uint32_t n) const { return n == 0 ? rows.back() : spec[n].row; }

    // The parser node after the lexeme that lexer state `ls` accepts, from node `n`.
    std::uint32_t commit(std::uint32_t n, std::uint32_t ls) {
        const std::uint64_t key = (static_cast<std::uint64_t>(n) << 32) | ls;
        if (auto it = commits.find(key); it != commits.end()) return it->second;
        const Row& row = node_row(n);
        RowBuilder::scan(row, lexer.accepted(ls), seeds);
        std::uint32_t child = n;  // only ignored lexemes: the parser stays
        if (!seeds.empty()) {
            const SpecNode& parent = spec[n];
            const std::size_t base = rows.size() - 1;
            const std::uint32_t k = static_cast<std::uint32_t>(base + parent.depth + 1);
            Row built = builder.build(seeds, k, RowLookup{&rows, base, &parent.chain}, lexer, budget);
            child = static_cast<std::uint32_t>(spec.size());
            SpecNode& node = spec.emplace_back();
            node.row = std::move(built);
            node.depth = spec[n].depth + 1;
            node.chain = spec[n].chain;
            node.chain.push_back(&node.row);
        }
        commits.emplace(key, child);
        return child;
    }

    bool accepting_now() {
        if (!pending) return rows.back().accepting;
        if (!lexer.accepting(lexer_state)) return false;
        return node_row(commit(0, lexer_state)).accepting;
    }

    bool can_extend() {
        if (lexer_state != kDead && lexer.can_continue(lexer_state)) return true;
        if (!pending || !lexer.accepting(lexer_state)) return false;
        return node_row(commit(0, lexer_state)).lexer_start != kDead;
    }

    // Feeds one byte to the real parser; false when the grammar refuses it.
    bool advance(std::uint8_t b) {
        std::uint32_t next = lexer.step(lexer_state, b);
        if (next == kDead) {
            if (!pending || !lexer.accepting(lexer_state)) return false;
            RowBuilder::scan(rows.back(), lexer.accepted(lexer_state), seeds);
            if (!seeds.empty()) {
                const std::uint32_t k = static_cast<std::uint32_t>(rows.size());
                Row row = builder.build(seeds, k, RowLookup{&rows, rows.size() - 1, nullptr}, lexer, budget);
                rows.push_back(std::move(row));
            }
            next = lexer.step(rows.back().lexer_start, b);
            if (next == kDead) return false;
        }
        lexer_state = next;
        pending = true;
        return true;
    }

    void restore(const Checkpoint& c) {
        rows.resize(c.rows);
        lexer_state = c.lexer_state;
        pending = c.pending;
        stopped = c.stopped;
        reset_spec();
    }

    // Consumes a token; on refusal restores the state and returns the reason.
    std::optional<std::string> try_consume(TokenId t) {
        if (stopped) return fmt::format("token {} refused: the grammar has already ended", describe_token(env, t));
        if (t >= env.vocab_size()) return fmt::format("token {} is outside the vocabulary", t);
        const Checkpoint before{rows.size(), lexer_state, pending, stopped};
        try {
            return consume_from(t, before);
        } catch (...) {
            restore(before);
            throw;
        }
    }

    std::optional<std::string> consume_from(TokenId t, const Checkpoint& before) {
        reset_spec();
        if (env.is_eos(t) && accepting_now()) {
            history.push_back(before);
            stopped = true;
            return std::nullopt;
        }
        std::string_view bytes = env.token_bytes(t);
        bool ok = !bytes.empty();
        for (char c : bytes) {
            if (!ok) break;
            ok = advance(static_cast<std::uint8_t>(c));
        }
        if (ok && lexer.mid_special(lexer_state)) ok = false;
        if (!ok) {
            restore(before);
            return fmt::format("token {} is not allowed by the grammar", describe_token(env, t));
        }
        history.push_back(before);
        reset_spec();
        if (g->max_tokens && history.size() >= *g->max_tokens) {
            stopped = true;
        } else {
            stopped = accepting_now() && !can_extend();
        }
        return std::nullopt;
    }

    [[noreturn]] void fail_with(const std::string& message) {
        error = message;
        throw base::Error(message);
    }

    // Tokens whose bytes stay inside the lexemes of one lexer state depend on
    // that state alone; they are cached by state with the points where a token
    // crosses a lexeme boundary, the only places where the parser is needed.
    struct InnerMask {
        std::vector<std::uint32_t> words;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> boundaries;  // (trie node, lexer state before it)
    };
    std::unordered_map<std::uint32_t, std::unique_ptr<InnerMask>> inner_cache;
    static constexpr std::size_t kInnerCacheSize = 64;

    void set_tokens(std::vector<std::uint32_t>& words, const TokenTrie& trie, std::uint32_t node, std::uint32_t token) {
        if (token & TokenTrie::kMoreTokens) {
            for (TokenId t : trie.tokens_at(node)) words[t >> 5] |= 1u << (t & 31);
        } else {
            words[token >> 5] |= 1u << (token & 31);
        }
    }

    const InnerMask& inner_mask(std::uint32_t root_state) {
        if (auto it = inner_cache.find(root_state); it != inner_cache.end()) return *it->second;
        if (inner_cache.size() >= kInnerCacheSize) inner_cache.clear();
        auto entry = std::make_unique<InnerMask>();
        entry->words.assign((env.vocab_size() + 31) / 32, 0);
        const TokenTrie& trie = env.trie();
        std::span<const TokenTrie::Node> nodes = trie.nodes();
        const std::uint32_t n = static_cast<std::uint32_t>(nodes.size());
        frames.resize(trie.max_depth() + 2);
        std::size_t top = 0;
        frames[0] = {n, root_state, 0};
        for (std::uint32_t i = 1; i < n;) {
            while (i >= frames[top].end) --top;
            const TokenTrie::Node nd = nodes[i];
            const std::uint32_t ls = frames[top].lexer_state;
            const std::uint32_t next = lexer.step(ls, nd.byte());
            if (next == kDead) {
                if (lexer.accepting(ls)) entry->boundaries.push_back({i, ls});
                i += nd.subtree();
                continue;
            }
            if (nd.token != TokenTrie::kNoToken && !lexer.mid_special(next)) set_tokens(entry->words, trie, i, nd.token);
            if (nd.subtree() > 1) frames[++top] = {i + nd.subtree(), next, 0};
            ++i;
        }
        return *inner_cache.emplace(root_state, std::move(entry)).first->second;
    }

    // Node `first` reached with lexer state `state` under parser node `node`:
    // marks its token and walks its subtree, following lexeme boundaries.
    void walk(std::uint32_t first, std::uint32_t state, std::uint32_t node, std::vector<std::uint32_t>& words) {
        const TokenTrie& trie = env.trie();
        std::span<const TokenTrie::Node> nodes = trie.nodes();
        const TokenTrie::Node head = nodes[first];
        if (head.token != TokenTrie::kNoToken && !lexer.mid_special(state)) set_tokens(words, trie, first, head.token);
        if (head.subtree() <= 1) return;
        std::size_t top = 0;
        frames[0] = {first + head.subtree(), state, node};
        // The last boundary crossed, since siblings in the trie often share it.
        std::uint32_t last_node = kNoNode, last_ls = kDead, last_child = kNoNode;
        for (std::uint32_t i = first + 1; i < first + head.subtree();) {
            while (i >= frames[top].end) --top;
            const TokenTrie::Node nd = nodes[i];
            const Frame& f = frames[top];
            std::uint32_t at = f.node;
            std::uint32_t next = lexer.step(f.lexer_state, nd.byte());
            if (next == kDead) {
                // A lexeme boundary: what the state accepts ends, this byte starts the next lexeme.
                const std::uint32_t ls = f.lexer_state;
                if (!lexer.accepting(ls)) {
                    i += nd.subtree();
                    continue;
                }
                std::uint32_t child;
                if (at == last_node && ls == last_ls) {
                    child = last_child;
                } else {
                    child = commit(at, ls);
                    last_node = at, last_ls = ls, last_child = child;
                }
                const std::uint32_t start = node_row(child).lexer_start;
                next = start == kDead ? kDead : lexer.step(start, nd.byte());
                if (next == kDead) {
                    i += nd.subtree();
                    continue;
                }
                at = child;
            }
            if (nd.token != TokenTrie::kNoToken && !lexer.mid_special(next)) set_tokens(words, trie, i, nd.token);
            if (nd.subtree() > 1) frames[++top] = {i + nd.subtree(), next, at};
            ++i;
        }
    }

    TokenMask mask() {
        TokenMask out;
        out.size = env.vocab_size();
        if (stopped) {
            out.words.assign((out.size + 31) / 32, 0);
            for (TokenId t : env.eos_tokens()) out.words[t >> 5] |= 1u << (t & 31);
            return out;
        }
        reset_spec();
        const InnerMask& inner = inner_mask(lexer_state);
        out.words = inner.words;
        const std::span<const TokenTrie::Node> nodes = env.trie().nodes();
        std::uint32_t last_ls = kDead, last_child = kNoNode;
        for (const auto& [i, ls] : inner.boundaries) {
            if (ls != last_ls) {
                last_child = commit(0, ls);
                last_ls = ls;
            }
            const std::uint32_t start = node_row(last_child).lexer_start;
            if (start == kDead) continue;
            const std::uint32_t next = lexer.step(start, nodes[i].byte());
            if (next != kDead) walk(i, next, last_child, out.words);
        }
        if (accepting_now()) {
            for (TokenId t : env.eos_tokens()) out.words[t >> 5] |= 1u << (t & 31);
        }
        return out;
    }
};

Matcher::Matcher(std::shared_ptr<const CompiledGrammar> grammar)
    : impl_(std::make_unique<Impl>(std::move(grammar))) {}

Matcher::~Matcher() = default;

bool Matcher::is_stopped() const { return impl_->stopped; }
bool Matcher::is_error() const { return !impl_->error.empty(); }
const std::string& Matcher::error_message() const { return impl_->error; }

bool Matcher::is_accepting() {
    if (is_error()) return false;
    if (impl_->stopped) return true;
    try {
        return impl_->accepting_now();
    } catch (const base::Error& e) {
        impl_->fail_with(e.what());
    }
}

TokenMask Matcher::compute_mask() {
    if (is_error()) throw base::Error(impl_->error);
    try {
        return impl_->mask();
    } catch (const base::Error& e) {
        impl_->reset_spec();
        impl_->fail_with(e.what());
    }
}

std::size_t Matcher::validate_tokens(std::span<const TokenId> tokens) {
    if (is_error()) return 0;
    std::size_t accepted = 0;
    try {
        for (TokenId t : tokens) {
            if (impl_->try_consume(t)) break;
            ++accepted;
        }
    } catch (const base::Error&) {
        // A limit hit while validating refuses the token; the state is restored below.
    }
    if (accepted > 0) {
        impl_->restore(impl_->history[impl_->history.size() - accepted]);
        impl_->history.resize(impl_->history.size() - accepted);
    } else {
        impl_->reset_spec();
    }
    return accepted;
}

void Matcher::consume_token(TokenId token) {
    if (is_error()) throw base::Error(impl_->error);
    std::optional<std::string> refused;
    try {
        refused = impl_->try_consume(token);
    } catch (const base::Error& e) {
        refused = e.what();
    }
    if (refused) impl_->fail_with(*refused);
}

void Matcher::consume_tokens(std::span<const TokenId> tokens) {
    for (TokenId t : tokens) consume_token(t);
}

void Matcher::rollback(std::size_t count) {
    if (count == 0) {
        impl_->error.clear();
        return;
    }
    if (count > impl_->history.size()) {
        base::fail("cannot roll back {} tokens: only {} were consumed", count, impl_->history.size());
    }
    impl_->restore(impl_->history[impl_->history.size() - count]);
    impl_->history.resize(impl_->history.size() - count);
    impl_->error.clear();
}

std::size_t Matcher::consumed_tokens() const { return impl_->history.size(); }

}  // namespace constraint
