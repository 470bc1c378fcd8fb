#include "velto-nimbrel-core/gguf/gguf_tokenizer.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"

#include <limits>

namespace velto_nimbrel_core::gguf {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::gguf::gguf_tokenizer";
using tensor::GgufValueType;
namespace tk = tokenizers;

// The pattern of the Qwen2 vocabularies, the default.
constexpr std::string_view kQwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

const std::string& token_at(const std::vector<std::string>& tokens, std::uint32_t id, std::string_view what) {
    if (id >= tokens.size())
        throw base::Error(fmt::format("GGUF tokenizer {} id {} is outside the vocabulary of {} tokens", what, id,
                                      tokens.size()));
    return tokens[id];
}

// "tokenizer.ggml.token_type": signed 32-bit integers, or empty when absent.
std::vector<std::int32_t> read_token_types(const GgufContent& content) {
    auto it = content.all_metadata.find("tokenizer.ggml.token_type");
    if (it == content.all_metadata.end()) return {};
    const GgufValue& v = it->second;
    if (v.type() != GgufValueType::Array)
        throw base::Error("`tokenizer.ggml.token_type` must be an array of i32 token types");
    std::vector<std::int32_t> out;
    out.reserve(v.to_vec().size());
    for (const GgufValue& e : v.to_vec()) {
        if (e.type() != GgufValueType::I32)
            throw base::Error("`tokenizer.ggml.token_type` must be an array of i32 token types");
        out.push_back(e.to_i32());
    }
    return out;
}

// The begin id may be stored signed; a value that is a valid id is kept.
std::optional<std::uint32_t> read_bos_id(const MetadataView& view) {
    if (auto id = view.optional_u32("bos_token_id")) return id;
    const GgufValue* v = view.find("bos_token_id");
    if (v == nullptr) return std::nullopt;
    std::int64_t signed_id = -1;
    switch (v->type()) {
        case GgufValueType::I32: signed_id = v->to_i32(); break;
        case GgufValueType::I64: signed_id = v->to_i64(); break;
        default: return std::nullopt;
    }
    if (signed_id < 0 || signed_id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(signed_id);
}

void register_special(tk::Tokenizer& tokenizer, const std::vector<std::string>& texts) {
    std::vector<tk::AddedToken> added;
    added.reserve(texts.size());
    for (const std::string& t : texts) added.push_back(tk::AddedToken::special_token(t));
    tokenizer.add_special_tokens(added);
}

std::pair<tk::Tokenizer, GgufTokenizerKind> unigram_tokenizer_from_gguf(const GgufTokenizerProps& p) {
    const std::uint32_t unk = p.unknown_token_id.value_or(0);
    if (!p.scores)
        throw base::Error("`" + p.model + "` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`");
    tk::models::UnigramOptions options;
    const std::size_t n = std::min(p.tokens.size(), p.scores->size());
    options.vocab.reserve(n);
    for (std::size_t i = 0; i < n; ++i) options.vocab.emplace_back(p.tokens[i], static_cast<double>((*p.scores)[i]));
    options.unk_id = unk;
    options.byte_fallback = true;
    const GgufDecoderSpec decoder{DecoderSequence{{
        GgufDecoderSpec{DecoderReplace{"\xE2\x96\x81", " "}},
        GgufDecoderSpec{DecoderByteFallback{}},
        GgufDecoderSpec{DecoderFuse{}},
        GgufDecoderSpec{DecoderStrip{U' ', 1, 0}},
    }}};
    const GgufNormalizerSpec normalizer{NormalizerSequence{{
        GgufNormalizerSpec{NormalizerPrepend{"\xE2\x96\x81"}},
        GgufNormalizerSpec{NormalizerReplace{" ", "\xE2\x96\x81"}},
    }}};
    tk::Tokenizer tokenizer = build_tokenizer_from_parts(tk::models::unigram(std::move(options)), decoder, normalizer);
    std::vector<std::string> special;
    if (p.bos_token_id) special.push_back(token_at(p.tokens, *p.bos_token_id, "begin token"));
    special.push_back(token_at(p.tokens, p.eos_token_id, "end token"));
    special.push_back(token_at(p.tokens, unk, "unknown token"));
    register_special(tokenizer, special);
    return {std::move(tokenizer), GgufTokenizerKind::Unigram};
}

}  // namespace

std::string_view kind_name(GgufTokenizerKind kind) { return kind == GgufTokenizerKind::Unigram ? "Unigram" : "Bpe"; }

std::string_view bpe_split_pattern(const std::optional<std::string>& pre) {
    if (!pre) return kQwen2Pattern;
    static const std::pair<std::string_view, std::string_view> kTable[] = {
        {"llama3", kLlama3Pattern},    {"llama-bpe", kLlama3Pattern}, {"smaug-bpe", kLlama3Pattern},
        {"dbrx", kLlama3Pattern},      {"gpt-2", kGpt2Pattern},       {"qwen2", kQwen2Pattern},
        {"deepseek-r1-qwen", kQwen2Pattern},
    };
    for (const auto& [name, pattern] : kTable)
        if (*pre == name) return pattern;
    return kQwen2Pattern;
}

tk::Decoder convert_decoder_spec(const GgufDecoderSpec& spec) {
    return std::visit(
        [](const auto& s) -> tk::Decoder {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, DecoderByteFallback>) return tk::decoders::byte_fallback();
            else if constexpr (std::is_same_v<T, DecoderFuse>) return tk::decoders::fuse();
            else if constexpr (std::is_same_v<T, DecoderReplace>)
                return tk::decoders::replace(tk::Pattern::string(s.pattern), s.content);
            else if constexpr (std::is_same_v<T, DecoderStrip>) return tk::decoders::strip(s.content, s.start, s.stop);
            else if constexpr (std::is_same_v<T, DecoderSequence>) {
                std::vector<tk::Decoder> parts;
                for (const GgufDecoderSpec& part : s.parts) parts.push_back(convert_decoder_spec(part));
                return tk::decoders::sequence(std::move(parts));
            } else {
                return tk::decoders::byte_level(s.add_prefix_space, s.trim_offsets, s.use_regex);
            }
        },
        spec.spec);
}

tk::Normalizer convert_normalizer_spec(const GgufNormalizerSpec& spec) {
    return std::visit(
        [](const auto& s) -> tk::Normalizer {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, NormalizerPrepend>) return tk::normalizers::prepend(s.text);
            else if constexpr (std::is_same_v<T, NormalizerReplace>)
                return tk::normalizers::replace(tk::Pattern::string(s.pattern), s.content);
            else {
                std::vector<tk::Normalizer> parts;
                for (const GgufNormalizerSpec& part : s.parts) parts.push_back(convert_normalizer_spec(part));
                return tk::normalizers::sequence(std::move(parts));
            }
        },
        spec.spec);
}

tk::Tokenizer build_tokenizer_from_parts(tk::Model model, const std::optional<GgufDecoderSpec>& decoder,
                                         const std::optional<GgufNormalizerSpec>& normalizer) {
    std::optional<tk::Decoder> d;
    if (decoder) d = convert_decoder_spec(*decoder);
    std::optional<tk::Normalizer> n;
    if (normalizer) n = convert_normalizer_spec(*normalizer);
    tk::Tokenizer tokenizer(std::move(model));
    tokenizer.set_normalizer(std::move(n));
    tokenizer.set_decoder(std::move(d));
    return tokenizer;
}

GgufTokenizerProps read_gguf_tokenizer_props(const MetadataView& view) {
    view.has_all_keys({"model", "tokens", "eos_token_id"});
    GgufTokenizerProps p;
    p.model = view.get_string("model");
    p.tokens = view.get_string_array("tokens");
    p.added_tokens = view.optional_string_array("added_tokens");
    p.scores = view.optional_f32_array("scores");
    p.merges = view.optional_string_array("merges");
    p.unknown_token_id = view.optional_u32("unknown_token_id");
    p.eos_token_id = view.get_u32("eos_token_id");
    p.bos_token_id = read_bos_id(view);
    p.pre = view.optional_string("pre");
    return p;
}

std::pair<tk::Tokenizer, GgufTokenizerKind> bpe_tokenizer_from_gguf(const GgufTokenizerProps& p) {
    if (!p.merges) throw base::Error("BPE tokenizer must include merges");
    tk::models::BpeOptions options;
    options.merges.reserve(p.merges->size());
    for (const std::string& m : *p.merges) {
        const std::size_t space = m.find(' ');
        if (space == std::string::npos || m.find(' ', space + 1) != std::string::npos)
            throw base::Error("Failed to convert split into 2-tuple");
        options.merges.emplace_back(m.substr(0, space), m.substr(space + 1));
    }
    options.vocab.reserve(p.tokens.size());
    for (std::size_t i = 0; i < p.tokens.size(); ++i)
        options.vocab.emplace_back(p.tokens[i], static_cast<tk::TokenId>(i));
    if (p.unknown_token_id) options.unk_token = token_at(p.tokens, *p.unknown_token_id, "unknown token");
    tk::Tokenizer tokenizer = build_tokenizer_from_parts(tk::models::bpe(std::move(options)), std::nullopt, std::nullopt);
    tokenizer.set_pre_tokenizer(tk::pre_tokenizers::sequence({
        tk::pre_tokenizers::split(tk::Pattern::regex(std::string(bpe_split_pattern(p.pre))),
                                  tk::SplitBehavior::Isolated, false),
        tk::pre_tokenizers::byte_level(false, false, false),
    }));
    tokenizer.set_post_processor(tk::processors::byte_level(false, false, false));
    tokenizer.set_decoder(tk::decoders::byte_level(false, false, false));
    std::vector<std::string> special;
    if (p.bos_token_id) special.push_back(token_at(p.tokens, *p.bos_token_id, "begin token"));
    special.push_back(token_at(p.tokens, p.eos_token_id, "end token"));
    if (p.unknown_token_id) special.push_back(token_at(p.tokens, *p.unknown_token_id, "unknown token"));
    register_special(tokenizer, special);
    return {std::move(tokenizer), GgufTokenizerKind::Bpe};
}

GgufTokenizerConversion gguf_tokenizer_from_metadata(const GgufContent& content) {
    const std::vector<std::int32_t> types = read_token_types(content);
    const GgufTokenizerProps p = read_gguf_tokenizer_props(MetadataView("tokenizer.ggml", content.all_metadata));
    std::optional<std::pair<tk::Tokenizer, GgufTokenizerKind>> built;
    if (p.model == "llama" || p.model == "replit") built.emplace(unigram_tokenizer_from_gguf(p));
    else if (p.model == "gpt2") built.emplace(bpe_tokenizer_from_gguf(p));
    else throw base::Error("Tokenizer model `" + p.model + "` not supported.");
    tk::Tokenizer& tokenizer = built->first;

    std::size_t special_count = 0;
    if (!types.empty() && types.size() == p.tokens.size()) {
        std::vector<std::string> special;
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] != 1) special.push_back(p.tokens[i]);
        special_count = special.size();
        register_special(tokenizer, special);
    }
    PV_INFO(
        "GGUF tokenizer model is `{}`, kind: `{}`, num tokens: {}, num special tokens {}, num added tokens: {}, num "
        "merges: {}, num scores: {}",
        p.model, kind_name(built->second), tokenizer.vocab_size(true), special_count,
        p.added_tokens ? p.added_tokens->size() : 0, p.merges ? p.merges->size() : 0, p.scores ? p.scores->size() : 0);
    if (engine::engine_debug_enabled()) PV_INFO("Tokenizer: {}", tokenizer.describe());

    GgufTokenizerConversion out{std::move(tokenizer), std::nullopt, token_at(p.tokens, p.eos_token_id, "end token"),
                                std::nullopt};
    if (p.bos_token_id) out.bos = token_at(p.tokens, *p.bos_token_id, "begin token");
    if (built->second == GgufTokenizerKind::Unigram) {
        if (p.unknown_token_id) out.unk = token_at(p.tokens, *p.unknown_token_id, "unknown token");
    } else if (p.unknown_token_id) {
        out.unk = token_at(p.tokens, *p.unknown_token_id, "unknown token");
    }
    return out;
}

}  // namespace velto_nimbrel_core::gguf
