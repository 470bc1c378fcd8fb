#pragma once
// A tokenizer built from the metadata of a GGUF file ("tokenizer.ggml.*"):
// a unigram model ("llama", "replit") or a byte-level BPE ("gpt2"), with the
// texts of its begin, end and unknown tokens.

#include "velto-nimbrel-core/gguf/content.hpp"
#include "velto-nimbrel-core/gguf/metadata_view.hpp"

#include "platform/tokenizers/tokenizer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::gguf {

struct GgufTokenizerProps {
    std::string model;
    std::vector<std::string> tokens;
    std::optional<std::vector<std::string>> added_tokens;
    std::optional<std::vector<float>> scores;
    std::optional<std::vector<std::string>> merges;
    std::optional<std::uint32_t> unknown_token_id;
    std::uint32_t eos_token_id = 0;
    std::optional<std::uint32_t> bos_token_id;
    // "tokenizer.ggml.pre": the pre-tokenizer family of a BPE vocabulary.
    std::optional<std::string> pre;
};

enum class GgufTokenizerKind : std::uint8_t { Unigram, Bpe };
std::string_view kind_name(GgufTokenizerKind kind);  // "Unigram", "Bpe"

struct GgufTokenizerConversion {
    tokenizers::Tokenizer tokenizer;
    std::optional<std::string> bos;
    std::string eos;
    std::optional<std::string> unk;
};

struct GgufDecoderSpec;
struct DecoderByteFallback {};
struct DecoderFuse {};
struct DecoderReplace {
    std::string pattern;
    std::string content;
};
struct DecoderStrip {
    char32_t content = U' ';
    std::size_t start = 0;
    std::size_t stop = 0;
};
struct DecoderSequence {
    std::vector<GgufDecoderSpec> parts;
};
struct DecoderByteLevel {
    bool add_prefix_space = false;
    bool trim_offsets = false;
    bool use_regex = false;
};
struct GgufDecoderSpec {
    std::variant<DecoderByteFallback, DecoderFuse, DecoderReplace, DecoderStrip, DecoderSequence, DecoderByteLevel> spec;
};

struct GgufNormalizerSpec;
struct NormalizerPrepend {
    std::string text;
};
struct NormalizerReplace {
    std::string pattern;
    std::string content;
};
struct NormalizerSequence {
    std::vector<GgufNormalizerSpec> parts;
};
struct GgufNormalizerSpec {
    std::variant<NormalizerPrepend, NormalizerReplace, NormalizerSequence> spec;
};

tokenizers::Decoder convert_decoder_spec(const GgufDecoderSpec& spec);
tokenizers::Normalizer convert_normalizer_spec(const GgufNormalizerSpec& spec);
tokenizers::Tokenizer build_tokenizer_from_parts(tokenizers::Model model, const std::optional<GgufDecoderSpec>& decoder,
                                                 const std::optional<GgufNormalizerSpec>& normalizer);

// `view` has the prefix "tokenizer.ggml". Throws base::Error.
GgufTokenizerProps read_gguf_tokenizer_props(const MetadataView& view);
std::pair<tokenizers::Tokenizer, GgufTokenizerKind> bpe_tokenizer_from_gguf(const GgufTokenizerProps& props);
// Throws base::Error for missing or malformed metadata.
GgufTokenizerConversion gguf_tokenizer_from_metadata(const GgufContent& content);

// The pre-tokenizer pattern of a "tokenizer.ggml.pre" value; the Qwen2
// pattern for none or a value without a known pattern.
std::string_view bpe_split_pattern(const std::optional<std::string>& pre);

}  // namespace velto_nimbrel_core::gguf
