#pragma once
// Tokenizers in the tokenizer.json format: normalizer, pre-tokenizer, model
// (BPE, WordPiece, WordLevel, Unigram), post-processor, decoder and added
// tokens, with truncation and padding.
//
// A `Tokenizer` is a value; its components are immutable and shared between
// copies, so a copy is cheap and encoding from several threads at once is
// safe. Offsets are byte ranges of the text that was encoded.

#include "platform/tokenizers/components.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

namespace detail {
class AddedVocabulary;
}

// A token of the added vocabulary, matched in the text before the model runs.
struct AddedToken {
    std::string content;
    // Matches only when not inside a word.
    bool single_word = false;
    // Takes in the white space on its left / right.
    bool lstrip = false;
    bool rstrip = false;
    // Matched against the normalized text rather than the original.
    bool normalized = true;
    // Skipped by `decode(..., skip_special_tokens = true)`.
    bool special = false;

    AddedToken() = default;
    explicit AddedToken(std::string text, bool is_special = false)
        : content(std::move(text)), normalized(!is_special), special(is_special) {}
    // A special token as model loaders register them: not normalized, never stripped.
    static AddedToken special_token(std::string text) { return AddedToken(std::move(text), true); }
};

bool operator==(const AddedToken& a, const AddedToken& b);

struct Offsets {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Offsets&, const Offsets&) = default;
};

// The result of encoding one text (or pair of texts).
struct Encoding {
    std::vector<TokenId> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::string> tokens;
    // Byte ranges into the encoded text; (0, 0) for tokens that a
    // post-processor or padding inserted.
    std::vector<Offsets> offsets;
    // Index of the pre-tokenized word each token came from; none for inserted tokens.
    std::vector<std::optional<std::uint32_t>> word_ids;
    // 0 for the first text, 1 for the second of a pair, none for inserted tokens.
    std::vector<std::optional<std::uint32_t>> sequence_ids;
    std::vector<std::uint32_t> special_tokens_mask;
    std::vector<std::uint32_t> attention_mask;
    // Further windows when truncation cut the encoding.
    std::vector<Encoding> overflowing;

    std::size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }
};

enum class TruncationDirection { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
    std::size_t max_length = 512;
    std::size_t stride = 0;
    TruncationStrategy strategy = TruncationStrategy::LongestFirst;
    TruncationDirection direction = TruncationDirection::Right;
};

enum class PaddingDirection { Left, Right };

struct PaddingParams {
    // None pads every encoding of a batch to the longest one.
    std::optional<std::size_t> fixed_length;
    std::optional<std::size_t> pad_to_multiple_of;
    PaddingDirection direction = PaddingDirection::Right;
    TokenId pad_id = 0;
    std::uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
};

class Tokenizer {
public:
    // Reads a tokenizer.json file. Throws base::Error naming the file and the
    // fault when it cannot be read or is not a valid tokenizer.
    static Tokenizer from_file(const std::filesystem::path& path);
    // Reads tokenizer.json text.
    static Tokenizer from_json(std::string_view json);

    // A tokenizer around `model` with no other component.
    explicit Tokenizer(Model model);
    Tokenizer(const Tokenizer&);
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(const Tokenizer&);
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The tokenizer.json text of this tokenizer; `pretty` indents by two spaces.
    std::string to_json(bool pretty = false) const;
    // A short description of the components (vocabularies summarised), for logs.
    std::string describe() const;

    // --- components
    const Model& model() const { return model_; }
    const std::optional<Normalizer>& normalizer() const { return normalizer_; }
    const std::optional<PreTokenizer>& pre_tokenizer() const { return pre_tokenizer_; }
    const std::optional<PostProcessor>& post_processor() const { return post_processor_; }
    const std::optional<Decoder>& decoder() const { return decoder_; }
    const std::optional<TruncationParams>& truncation() const { return truncation_; }
    const std::optional<PaddingParams>& padding() const { return padding_; }

    void set_model(Model model);
    // Changing the normalizer re-normalizes the normalized added tokens.
    void set_normalizer(std::optional<Normalizer> normalizer);
    void set_pre_tokenizer(std::optional<PreTokenizer> pre_tokenizer);
    void set_post_processor(std::optional<PostProcessor> post_processor);
    void set_decoder(std::optional<Decoder> decoder);
    // Throws base::Error when the stride does not fit in the length left once
    // the post-processor's special tokens are counted.
    void set_truncation(std::optional<TruncationParams> params);
    void set_padding(std::optional<PaddingParams> params);

    // --- added vocabulary
    // Adds tokens that are not yet added (by content); a token already in the
    // model's vocabulary keeps its id, a new one gets the next free id.
    // Returns how many were added.
    std::size_t add_tokens(std::span<const AddedToken> tokens);
    // The same with every token marked special.
    std::size_t add_special_tokens(std::span<const AddedToken> tokens);
    std::size_t add_special_tokens(std::span<const std::string> contents);
    // The added tokens by id, in id order.
    std::vector<std::pair<TokenId, AddedToken>> added_tokens() const;
    bool is_special_token(std::string_view content) const;

    // --- encoding. Texts must be valid UTF-8 (base::Error otherwise).
    Encoding encode(std::string_view text, bool add_special_tokens = true) const;
    Encoding encode_pair(std::string_view first, std::string_view second, bool add_special_tokens = true) const;
    // Encodes on the process-wide data-parallel pool; results keep the input
    // order and are padded together when padding is set.
    std::vector<Encoding> encode_batch(std::span<const std::string> texts, bool add_special_tokens = true) const;
    std::vector<Encoding> encode_batch(std::span<const std::string_view> texts, bool add_special_tokens = true) const;
    // The ids alone (no offsets or token texts kept).
    std::vector<TokenId> encode_ids(std::string_view text, bool add_special_tokens = true) const;

    // Unknown ids are left out. Bytes that do not form UTF-8 come out as U+FFFD.
    std::string decode(std::span<const TokenId> ids, bool skip_special_tokens = false) const;
    std::vector<std::string> decode_batch(std::span<const std::vector<TokenId>> ids,
                                          bool skip_special_tokens = false) const;

    // --- vocabulary (added tokens are looked up first)
    std::optional<TokenId> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(TokenId id) const;
    std::unordered_map<std::string, TokenId> vocab(bool with_added_tokens = true) const;
    std::size_t vocab_size(bool with_added_tokens = true) const;

    // Special tokens the post-processor adds to one text (or a pair).
    std::size_t added_special_token_count(bool pair) const;

private:
    Encoding encode_sequence(std::string_view text, std::uint32_t type_id, std::uint32_t sequence_id,
                             bool track_offsets) const;
    Encoding post_process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const;
    template <typename Text>
    std::vector<Encoding> encode_batch_impl(std::span<const Text> texts, bool add_special_tokens) const;

    Model model_;
    std::optional<Normalizer> normalizer_;
    std::optional<PreTokenizer> pre_tokenizer_;
    std::optional<PostProcessor> post_processor_;
    std::optional<Decoder> decoder_;
    std::optional<TruncationParams> truncation_;
    std::optional<PaddingParams> padding_;
    std::unique_ptr<detail::AddedVocabulary> added_;
};

// Pads every encoding as `params` asks (the longest of the batch when no fixed length).
void pad_encodings(std::span<Encoding> encodings, const PaddingParams& params);

}  // namespace tokenizers
