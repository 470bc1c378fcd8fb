#pragma once
// The parts a tokenizer is built from, as immutable shared handles, and the
// functions that make each kind. Every maker throws base::Error when its
// settings cannot work (a pattern that does not compile, a merge naming a
// token outside the vocabulary, ...).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

using TokenId = std::uint32_t;

namespace detail {
class NormalizerImpl;
class PreTokenizerImpl;
class ModelImpl;
class PostProcessorImpl;
class DecoderImpl;
}  // namespace detail

// A literal text or a regular expression (PCRE2 syntax with Unicode classes
// and look-around).
struct Pattern {
    enum class Kind { String, Regex };
    Kind kind = Kind::String;
    std::string text;

    static Pattern string(std::string text) { return {Kind::String, std::move(text)}; }
    static Pattern regex(std::string text) { return {Kind::Regex, std::move(text)}; }
};

// What a split does with the pieces that match its pattern.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// When a Metaspace component puts its replacement character in front.
enum class PrependScheme { Always, Never, First };

class Normalizer {
public:
    explicit Normalizer(std::shared_ptr<const detail::NormalizerImpl> impl);
    const detail::NormalizerImpl& impl() const { return *impl_; }
    std::string normalize(std::string_view text) const;

private:
    std::shared_ptr<const detail::NormalizerImpl> impl_;
};

class PreTokenizer {
public:
    explicit PreTokenizer(std::shared_ptr<const detail::PreTokenizerImpl> impl);
    const detail::PreTokenizerImpl& impl() const { return *impl_; }
    // The pieces of `text` with their byte ranges in `text`.
    struct Piece {
        std::string text;
        std::size_t start;
        std::size_t end;
    };
    std::vector<Piece> pre_tokenize(std::string_view text) const;

private:
    std::shared_ptr<const detail::PreTokenizerImpl> impl_;
};

// A token as the model gives it: id, text and byte range in the word.
struct ModelToken {
    TokenId id;
    std::string value;
    std::size_t start;
    std::size_t end;
};

class Model {
public:
    explicit Model(std::shared_ptr<const detail::ModelImpl> impl);
    const detail::ModelImpl& impl() const { return *impl_; }
    // Tokens of one pre-tokenized word.
    std::vector<ModelToken> tokenize(std::string_view word) const;
    std::optional<TokenId> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(TokenId id) const;
    // Number of entries of the model's vocabulary.
    std::size_t vocab_size() const;

private:
    std::shared_ptr<const detail::ModelImpl> impl_;
};

class PostProcessor {
public:
    explicit PostProcessor(std::shared_ptr<const detail::PostProcessorImpl> impl);
    const detail::PostProcessorImpl& impl() const { return *impl_; }
    // Special tokens added to one text, or to a pair.
    std::size_t added_tokens(bool pair) const;

private:
    std::shared_ptr<const detail::PostProcessorImpl> impl_;
};

class Decoder {
public:
    explicit Decoder(std::shared_ptr<const detail::DecoderImpl> impl);
    const detail::DecoderImpl& impl() const { return *impl_; }
    std::string decode(std::vector<std::string> tokens) const;

private:
    std::shared_ptr<const detail::DecoderImpl> impl_;
};

namespace normalizers {
Normalizer nfc();
Normalizer nfd();
Normalizer nfkc();
Normalizer nfkd();
Normalizer lowercase();
Normalizer strip(bool left, bool right);
Normalizer strip_accents();
Normalizer replace(Pattern pattern, std::string content);
Normalizer prepend(std::string prefix);
// `strip_accents` unset follows `lowercase`.
Normalizer bert(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents, bool lowercase);
// A SentencePiece normalization map (the decoded bytes of "precompiled_charsmap").
Normalizer precompiled(std::string charsmap);
Normalizer sequence(std::vector<Normalizer> parts);
}  // namespace normalizers

namespace pre_tokenizers {
PreTokenizer byte_level(bool add_prefix_space, bool trim_offsets = true, bool use_regex = true);
PreTokenizer split(Pattern pattern, SplitBehavior behavior, bool invert = false);
PreTokenizer whitespace();
PreTokenizer whitespace_split();
PreTokenizer metaspace(char32_t replacement = U'\u2581', PrependScheme prepend_scheme = PrependScheme::Always,
                       bool split = true);
PreTokenizer punctuation(SplitBehavior behavior = SplitBehavior::Isolated);
PreTokenizer digits(bool individual_digits);
PreTokenizer bert();
PreTokenizer char_delimiter_split(char32_t delimiter);
PreTokenizer sequence(std::vector<PreTokenizer> parts);
}  // namespace pre_tokenizers

namespace models {
// Later entries of a vocabulary replace earlier ones with the same text.
using Vocab = std::vector<std::pair<std::string, TokenId>>;

struct BpeOptions {
    Vocab vocab;
    // In priority order, highest first.
    std::vector<std::pair<std::string, std::string>> merges;
    // Kept for the file; encoding never drops merges.
    std::optional<float> dropout;
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    // Words found whole in the vocabulary skip the merges.
    bool ignore_merges = false;
};
Model bpe(BpeOptions options);

struct UnigramOptions {
    // Piece and log-probability; the position is the id.
    std::vector<std::pair<std::string, double>> vocab;
    std::optional<std::size_t> unk_id;
    bool byte_fallback = false;
};
Model unigram(UnigramOptions options);

struct WordPieceOptions {
    Vocab vocab;
    std::string unk_token = "[UNK]";
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
};
Model wordpiece(WordPieceOptions options);

struct WordLevelOptions {
    Vocab vocab;
    std::string unk_token = "[UNK]";
};
Model wordlevel(WordLevelOptions options);
}  // namespace models

namespace processors {
struct TemplatePiece {
    enum class Kind { Sequence, SpecialToken };
    Kind kind = Kind::Sequence;
    // "A" or "B" for a sequence; the special token's name otherwise.
    std::string id;
    std::uint32_t type_id = 0;
};
struct TemplateSpecialToken {
    std::string id;
    std::vector<TokenId> ids;
    std::vector<std::string> tokens;
};
// Parses the short form: "[CLS] $A [SEP]", "$B:1", "[SEP]:1".
std::vector<TemplatePiece> parse_template(std::string_view text);

PostProcessor template_processing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                                  std::vector<TemplateSpecialToken> special_tokens);
PostProcessor byte_level(bool add_prefix_space = true, bool trim_offsets = true, bool use_regex = true);
PostProcessor bert(std::pair<std::string, TokenId> sep, std::pair<std::string, TokenId> cls);
PostProcessor roberta(std::pair<std::string, TokenId> sep, std::pair<std::string, TokenId> cls,
                      bool trim_offsets = true, bool add_prefix_space = true);
PostProcessor sequence(std::vector<PostProcessor> parts);
}  // namespace processors

namespace decoders {
// The flags are kept for the file; decoding does not depend on them.
Decoder byte_level(bool add_prefix_space = true, bool trim_offsets = true, bool use_regex = true);
Decoder metaspace(char32_t replacement = U'\u2581', PrependScheme prepend_scheme = PrependScheme::Always,
                  bool split = true);
Decoder wordpiece(std::string prefix = "##", bool cleanup = true);
Decoder bpe(std::string suffix = "</w>");
Decoder byte_fallback();
Decoder fuse();
Decoder strip(char32_t content, std::size_t start, std::size_t stop);
Decoder replace(Pattern pattern, std::string content);
Decoder ctc(std::string pad_token = "<pad>", std::string word_delimiter_token = "|", bool cleanup = true);
Decoder sequence(std::vector<Decoder> parts);
}  // namespace decoders

}  // namespace tokenizers
