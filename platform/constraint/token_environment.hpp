#pragma once
// The token environment of a model: every token as bytes, the special tokens,
// the end-of-sequence ids and a byte trie over the vocabulary. Built once per
// model and shared, read-only, by every matcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace constraint {

using TokenId = std::uint32_t;

// A vocabulary in plain form.
struct VocabularyDescription {
    // The bytes of every token id; an empty string for an id without a token.
    std::vector<std::string> tokens;
    // Special tokens by id and text. Those below the vocabulary size get the byte
    // string 0xFF followed by their text (unless it already begins with 0xFF), so
    // a grammar can produce them only as themselves, never through their text.
    std::vector<std::pair<TokenId, std::string>> special_tokens;
    std::vector<TokenId> eos_tokens;
};

// The vocabulary as a byte trie, nodes in depth-first pre-order (the root is
// node 0), so that a walk is a forward scan that skips whole subtrees.
class TokenTrie {
public:
    static constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;
    static constexpr std::uint32_t kMoreTokens = 0x80000000u;  // node has further ids

    struct Node {
        std::uint32_t bits;   // byte in the low 8 bits, subtree size (with itself) above
        std::uint32_t token;  // token id ending here, kNoToken, or flagged kMoreTokens

        std::uint8_t byte() const { return static_cast<std::uint8_t>(bits & 0xFF); }
        std::uint32_t subtree() const { return bits >> 8; }
    };

    explicit TokenTrie(const std::vector<std::string>& tokens);

    std::span<const Node> nodes() const { return nodes_; }
    // Every token id of a node flagged kMoreTokens.
    std::span<const TokenId> tokens_at(std::uint32_t node) const;
    // The node reached from the root along `bytes`, if any.
    std::optional<std::uint32_t> find(std::string_view bytes) const;
    std::size_t max_depth() const { return max_depth_; }

private:
    std::vector<Node> nodes_;
    std::vector<std::pair<std::uint32_t, std::vector<TokenId>>> multi_;  // sorted by node
    std::size_t max_depth_ = 0;
};

class TokenEnvironment {
public:
    // Builds the environment; fails on an end-of-sequence id outside the vocabulary.
    static std::shared_ptr<const TokenEnvironment> create(VocabularyDescription vocabulary);

    // Bytes of a token written in the byte-level form of GPT-2 style tokenizers
    // (every byte shown as one printable character, "Ġ" for the space).
    static std::optional<std::string> byte_level_token_bytes(std::string_view token);
    // Bytes of a SentencePiece token: "▁" is a space, "<0xAB>" a single byte.
    static std::string sentencepiece_token_bytes(std::string_view token);

    std::size_t vocab_size() const { return tokens_.size(); }
    // The token's bytes (special tokens: 0xFF then their text); empty beyond the vocabulary.
    std::string_view token_bytes(TokenId id) const;
    bool is_special(TokenId id) const;
    std::optional<TokenId> special_token(std::string_view text) const;
    // The first token whose bytes are exactly `bytes`.
    std::optional<TokenId> token_with_bytes(std::string_view bytes) const;
    // Concatenated bytes of the tokens; special tokens as their text, or left out.
    std::string decode(std::span<const TokenId> ids, bool keep_special) const;
    // Whether some token's bytes begin with `bytes` and are longer.
    bool has_extensions(std::string_view bytes) const;
    // Whether a longer token begins with this token's bytes; an id without bytes
    // (also beyond the vocabulary) asks about the root, that is any token at all.
    bool token_has_extensions(TokenId id) const;
    std::span<const TokenId> eos_tokens() const { return eos_; }
    bool is_eos(TokenId id) const;
    const TokenTrie& trie() const { return trie_; }

    explicit TokenEnvironment(VocabularyDescription vocabulary);

private:
    std::vector<std::string> tokens_;
    std::vector<TokenId> eos_;
    std::vector<std::pair<std::string, TokenId>> special_by_text_;  // sorted by text
    TokenTrie trie_;
};

}  // namespace constraint
