#pragma once
// Tokens added on top of the model's vocabulary, found in the text before
// normalization (or after it, for normalized ones) and kept whole.

#include "platform/tokenizers/internal/normalized.hpp"
#include "platform/tokenizers/internal/vocab.hpp"
#include "platform/tokenizers/tokenizer.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tokenizers::detail {

// Leftmost-longest search for many texts at once.
class TokenTrie {
public:
    void clear();
    void insert(std::string_view text, std::uint32_t value);
    bool empty() const { return nodes_.size() <= 1; }
    struct Match {
        std::size_t start, end;
        std::uint32_t value;
    };
    void find_all(std::string_view text, std::vector<Match>& out) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::int64_t value = -1;
    };
    std::vector<Node> nodes_{1};
    bool first_byte_[256] = {};
};

class AddedVocabulary {
public:
    std::size_t add_tokens(std::span<const AddedToken> tokens, const Model& model, const std::optional<Normalizer>& n);
    // Rebuilds the matchers (after a change of normalizer or model).
    void refresh(const Model& model, const std::optional<Normalizer>& normalizer);

    std::optional<TokenId> token_to_id(std::string_view content) const;
    const AddedToken* token(TokenId id) const;
    bool is_special(std::string_view content) const { return special_set_.count(std::string(content)) > 0; }
    std::size_t size() const { return map_.size(); }
    const std::map<TokenId, AddedToken>& by_id() const { return by_id_; }
    const TokenMap& map() const { return map_; }

    // Cuts the text at the added tokens and normalizes the rest.
    PreTokenizedString extract_and_normalize(std::string_view text, const std::optional<Normalizer>& normalizer) const;

private:
    void split_on(const TokenTrie& trie, NormalizedString&& text, std::vector<Split>& out) const;

    TokenMap map_;
    std::optional<TokenId> max_id_;
    std::map<TokenId, AddedToken> by_id_;
    std::vector<AddedToken> added_;  // normal tokens in the order they were added
    std::vector<AddedToken> special_;
    std::unordered_set<std::string> special_set_;
    TokenTrie raw_trie_;
    TokenTrie normalized_trie_;
    bool has_raw_ = false, has_normalized_ = false;
};

}  // namespace tokenizers::detail
