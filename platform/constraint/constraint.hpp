#pragma once
// Constrained decoding: regular expressions, Lark grammars and JSON schemas
// compiled into token masks over a model's vocabulary.
//
//   auto env = constraint::TokenEnvironment::create(vocabulary);
//   constraint::ParserFactory factory(env);
//   auto matcher = factory.create_matcher(constraint::GrammarSet::json_schema(R"({"type":"object"})"));
//   constraint::TokenMask mask = matcher->compute_mask();   // before each step
//   matcher->consume_token(sampled);                        // after it
//
// Failures (malformed grammars, limits, refused tokens) throw base::Error with
// a message meant for the user.

#include "platform/constraint/token_environment.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace constraint {

// One grammar of a set. Exactly one of `lark`, `json_schema` and `regex` is set.
struct GrammarEntry {
    std::optional<std::string> name;
    std::optional<std::string> lark;         // Lark text
    std::optional<std::string> json_schema;  // a JSON schema, as JSON text
    std::optional<std::string> regex;        // a regular expression the whole output must match
};

// The grammars of one constraint. The first entry is the one the output must
// match; the others are reachable from Lark as `@name`.
struct GrammarSet {
    std::vector<GrammarEntry> entries;
    std::optional<std::size_t> max_tokens;  // the matcher stops after this many tokens

    static GrammarSet regex(std::string pattern);
    static GrammarSet lark(std::string text);
    static GrammarSet json_schema(std::string schema_json);
};

struct ParserLimits {
    std::size_t max_lexer_states = 50'000;    // lazily built lexer states per matcher
    std::size_t max_items_in_row = 5'000;     // Earley items in one parser row
    std::size_t step_max_items = 200'000;     // Earley items built by one mask or one token
    std::size_t max_grammar_size = 500'000;   // rule symbols plus regular-expression terms
    std::size_t regex_fuel = 100'000;         // work of one emptiness check of a term
};

// Allowed tokens: bit t of word t / 32 is set when token t is allowed.
struct TokenMask {
    std::vector<std::uint32_t> words;
    std::size_t size = 0;  // in bits: the vocabulary size

    bool allowed(TokenId t) const { return t < size && ((words[t >> 5] >> (t & 31)) & 1); }
    std::size_t count() const;
    std::vector<TokenId> allowed_tokens() const;
};

class CompiledGrammar;

// The state of one constrained sequence.
class Matcher {
public:
    explicit Matcher(std::shared_ptr<const CompiledGrammar> grammar);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Whether the grammar has reached an end: an end-of-sequence token was taken,
    // the token limit was reached, or the output is complete and nothing may follow.
    bool is_stopped() const;
    // Whether a failure (a refused token, a limit) put the matcher out of use.
    bool is_error() const;
    const std::string& error_message() const;
    // Whether the output so far is a complete string of the language.
    bool is_accepting();

    // The allowed tokens for the next step. When stopped: the end-of-sequence
    // tokens only. Throws (and enters the error state) when a limit is exceeded.
    TokenMask compute_mask();

    // How many leading tokens of `tokens` would be accepted; the state is unchanged.
    std::size_t validate_tokens(std::span<const TokenId> tokens);

    // Advances by a token; a token the grammar refuses throws and enters the error state.
    void consume_token(TokenId token);
    void consume_tokens(std::span<const TokenId> tokens);

    // Undoes the last `count` consumed tokens (also after stopping); leaves the
    // error state. Throws when fewer tokens were consumed.
    void rollback(std::size_t count);

    std::size_t consumed_tokens() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compiles grammars for one token environment with its parser limits.
class ParserFactory {
public:
    explicit ParserFactory(std::shared_ptr<const TokenEnvironment> env, ParserLimits limits = {});

    const std::shared_ptr<const TokenEnvironment>& environment() const { return env_; }
    const ParserLimits& limits() const { return limits_; }

    // Throws base::Error with the position of the fault for a malformed grammar.
    std::shared_ptr<const CompiledGrammar> compile(const GrammarSet& grammar) const;
    std::unique_ptr<Matcher> create_matcher(const GrammarSet& grammar) const;

private:
    std::shared_ptr<const TokenEnvironment> env_;
    ParserLimits limits_;
};

}  // namespace constraint
