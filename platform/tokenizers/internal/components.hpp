#pragma once
// The component interfaces behind the public handles, and their JSON forms.
// Only the library's own sources include this header (it brings in nlohmann).

#include "platform/tokenizers/tokenizer.hpp"
#include "platform/tokenizers/internal/normalized.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

class NormalizerImpl {
public:
    virtual ~NormalizerImpl() = default;
    virtual void normalize(NormalizedString& text) const = 0;
    virtual OJson to_json() const = 0;
};

class PreTokenizerImpl {
public:
    virtual ~PreTokenizerImpl() = default;
    virtual void pre_tokenize(PreTokenizedString& text) const = 0;
    virtual OJson to_json() const = 0;
};

class ModelImpl {
public:
    virtual ~ModelImpl() = default;
    // Appends the tokens of `word`, offsets relative to it.
    virtual void tokenize(std::string_view word, std::vector<ModelToken>& out) const = 0;
    virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
    virtual const std::string* id_to_token(TokenId id) const = 0;
    virtual std::size_t vocab_size() const = 0;
    virtual void for_each_token(const std::function<void(const std::string&, TokenId)>& f) const = 0;
    // `with_vocab` false leaves the vocabulary and merges out (for descriptions).
    virtual OJson to_json(bool with_vocab) const = 0;
};

class PostProcessorImpl {
public:
    virtual ~PostProcessorImpl() = default;
    virtual std::size_t added_tokens(bool pair) const = 0;
    // Adds special tokens and adjusts the encodings of one text or a pair;
    // the caller concatenates the result.
    virtual void process(std::vector<Encoding>& encodings, bool add_special_tokens) const = 0;
    virtual OJson to_json() const = 0;
};

class DecoderImpl {
public:
    virtual ~DecoderImpl() = default;
    virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
    virtual OJson to_json() const = 0;
};

// Readers of the tokenizer.json forms; `where` names the place in the file
// for messages ("normalizer", "pre_tokenizer.pretokenizers[1]").
Normalizer normalizer_from_json(const Json& j, const std::string& where);
PreTokenizer pre_tokenizer_from_json(const Json& j, const std::string& where);
Model model_from_json(const Json& j, const std::string& where);
PostProcessor post_processor_from_json(const Json& j, const std::string& where);
Decoder decoder_from_json(const Json& j, const std::string& where);

// Helpers for the readers.
[[noreturn]] void json_fail(const std::string& where, std::string_view problem);
// Refuses sequences nested beyond a sane depth (each level adds an index to `where`).
void json_check_depth(const std::string& where);
const Json& json_field(const Json& j, const char* key, const std::string& where);
const Json* json_optional(const Json& j, const char* key);
std::string json_string(const Json& j, const char* key, const std::string& where);
std::string json_string_or(const Json& j, const char* key, const std::string& where, std::string fallback);
bool json_bool_or(const Json& j, const char* key, const std::string& where, bool fallback);
std::uint64_t json_uint(const Json& j, const std::string& where);
std::uint64_t json_uint_or(const Json& j, const char* key, const std::string& where, std::uint64_t fallback);
char32_t json_char(const Json& j, const char* key, const std::string& where, char32_t fallback);
Pattern json_pattern(const Json& j, const std::string& where);
OJson pattern_to_json(const Pattern& p);
SplitBehavior split_behavior_from_json(const Json& j, const std::string& where);
const char* split_behavior_name(SplitBehavior b);
PrependScheme prepend_scheme_from_json(const Json& j, const std::string& where);
const char* prepend_scheme_name(PrependScheme s);

// Offsets of byte-level tokens without their leading and trailing spaces.
void trim_byte_level_offsets(Encoding& encoding, bool add_prefix_space);

// The GPT-2 byte-to-character table and its inverse.
const std::string& byte_char(unsigned char b);
// The byte of a table character, or -1.
int char_byte(char32_t c);

// Word-piece clean-up of spaces before punctuation and contractions.
std::string wordpiece_cleanup(std::string text);

}  // namespace tokenizers::detail
