#pragma once
// Test helpers: a small hand-built vocabulary, PCRE2 as the independent regex
// reference, and brute-force mask checks.

#include "platform/constraint/constraint.hpp"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace constraint::testing {

// Printable ASCII, line feed and tab as single-byte tokens, a set of longer
// tokens (JSON punctuation, words, digits, UTF-8 pieces), and three added
// tokens: "<|eos|>" (special, the end of sequence), "<tool_call>" (special) and
// "</tool_call>" (not special).
struct SmallVocabulary {
    VocabularyDescription description;
    TokenId eos = 0;
    TokenId tool_call = 0;
    TokenId tool_call_end = 0;
};
SmallVocabulary small_vocabulary();

// Special tokens of the small vocabulary as private-use characters, so that a
// PCRE2 pattern can name them: "<|eos|>" is U+E000 and "<tool_call>" U+E001.
std::string specials_as_text(std::string_view raw);
inline constexpr const char* kToolCallChar = "\\x{E001}";

// A PCRE2 pattern (UTF mode) matched against the whole subject.
class Pcre {
public:
    explicit Pcre(const std::string& pattern, bool search = false);
    ~Pcre();
    bool full_match(std::string_view subject) const;
    // Whether `subject` can be extended to a full match. An incomplete final
    // UTF-8 character is completed with the edges of the continuation range and
    // the bytes of the pattern's own characters (enough for the classes the
    // tests write); the private-use stand-ins for special tokens never complete it.
    bool viable_prefix(std::string_view subject) const;
    // Unanchored search (JSON-schema patterns).
    bool search(std::string_view subject) const;

private:
    bool partial(std::string_view subject) const;
    void* anchored_ = nullptr;
    void* full_ = nullptr;
    void* search_ = nullptr;
    std::vector<int> continuations_;  // continuation bytes worth trying
};

// Checks, for every token of the vocabulary, that the mask allows it exactly when
// `viable(prefix + token bytes)`; end-of-sequence tokens exactly when `complete(prefix)`.
// Returns a description of the first difference, empty when equal.
std::string check_mask(const TokenEnvironment& env, const TokenMask& mask, const std::string& prefix,
                       const std::function<bool(const std::string&)>& viable,
                       const std::function<bool(const std::string&)>& complete);

// A random walk over allowed tokens; returns the text (special tokens as their
// text) and whether it ended with an end-of-sequence token or a stop.
struct Walk {
    std::string text;
    std::vector<TokenId> tokens;
    bool finished = false;
};
Walk random_walk(Matcher& m, const TokenEnvironment& env, std::mt19937& rng, std::size_t max_tokens,
                 double eos_bias = 0.1);

// Random walks over the grammar's allowed tokens; at every step the mask must
// equal the brute-force answer of PCRE2 `pattern` (special tokens written as in
// specials_as_text), finished walks must match it, and rolling back must give
// back every earlier mask.
void expect_matches_pcre(const ParserFactory& factory, const GrammarSet& grammar, const std::string& pattern,
                         int walks, int steps, unsigned seed);

}  // namespace constraint::testing
