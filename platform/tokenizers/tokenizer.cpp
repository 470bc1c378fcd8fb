#include "platform/tokenizers/tokenizer.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tokenizers/internal/added_vocabulary.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/encoding_ops.hpp"

namespace tokenizers {

namespace {
constexpr std::string_view kLogTarget = "tokenizers";

using detail::Json;
using detail::OJson;

std::optional<TruncationParams> truncation_from_json(const Json& j) {
    if (j.is_null()) return std::nullopt;
    const std::string where = "truncation";
    if (!j.is_object()) detail::json_fail(where, "must be an object or null");
    TruncationParams p;
    p.max_length = detail::json_uint(detail::json_field(j, "max_length", where), where + ".max_length");
    p.stride = detail::json_uint_or(j, "stride", where, 0);
    std::string strategy = detail::json_string_or(j, "strategy", where, "LongestFirst");
    if (strategy == "LongestFirst") p.strategy = TruncationStrategy::LongestFirst;
    else if (strategy == "OnlyFirst") p.strategy = TruncationStrategy::OnlyFirst;
    else if (strategy == "OnlySecond") p.strategy = TruncationStrategy::OnlySecond;
    else detail::json_fail(where, fmt::format("unknown strategy \"{}\"", strategy));
    std::string direction = detail::json_string_or(j, "direction", where, "Right");
    if (direction == "Right") p.direction = TruncationDirection::Right;
    else if (direction == "Left") p.direction = TruncationDirection::Left;
    else detail::json_fail(where, fmt::format("unknown direction \"{}\"", direction));
    return p;
}

OJson truncation_to_json(const std::optional<TruncationParams>& p) {
    if (!p) return nullptr;
    static const char* strategies[] = {"LongestFirst", "OnlyFirst", "OnlySecond"};
    return OJson{{"direction", p->direction == TruncationDirection::Right ? "Right" : "Left"},
                 {"max_length", p->max_length},
                 {"strategy", strategies[static_cast<int>(p->strategy)]},
                 {"stride", p->stride}};
}

std::optional<PaddingParams> padding_from_json(const Json& j) {
    if (j.is_null()) return std::nullopt;
    const std::string where = "padding";
    if (!j.is_object()) detail::json_fail(where, "must be an object or null");
    PaddingParams p;
    if (const Json* s = detail::json_optional(j, "strategy")) {
        if (s->is_object() && s->contains("Fixed")) {
            p.fixed_length = detail::json_uint((*s)["Fixed"], where + ".strategy.Fixed");
        } else if (!(s->is_string() && s->get<std::string>() == "BatchLongest")) {
            detail::json_fail(where, "\"strategy\" must be \"BatchLongest\" or {\"Fixed\": length}");
        }
    }
    std::string direction = detail::json_string_or(j, "direction", where, "Right");
    if (direction == "Right") p.direction = PaddingDirection::Right;
    else if (direction == "Left") p.direction = PaddingDirection::Left;
    else detail::json_fail(where, fmt::format("unknown direction \"{}\"", direction));
    if (const Json* m = detail::json_optional(j, "pad_to_multiple_of")) {
        p.pad_to_multiple_of = detail::json_uint(*m, where + ".pad_to_multiple_of");
    }
    p.pad_id = static_cast<TokenId>(detail::json_uint_or(j, "pad_id", where, 0));
    p.pad_type_id = static_cast<std::uint32_t>(detail::json_uint_or(j, "pad_type_id", where, 0));
    p.pad_token = detail::json_string_or(j, "pad_token", where, "[PAD]");
    return p;
}

OJson padding_to_json(const std::optional<PaddingParams>& p) {
    if (!p) return nullptr;
    OJson strategy = p->fixed_length ? OJson{{"Fixed", *p->fixed_length}} : OJson("BatchLongest");
    return OJson{{"strategy", std::move(strategy)},
                 {"direction", p->direction == PaddingDirection::Right ? "Right" : "Left"},
                 {"pad_to_multiple_of", p->pad_to_multiple_of ? OJson(*p->pad_to_multiple_of) : OJson(nullptr)},
                 {"pad_id", p->pad_id},
                 {"pad_type_id", p->pad_type_id},
                 {"pad_token", p->pad_token}};
}

struct FileAddedToken {
    std::uint64_t id;
    AddedToken token;
};

std::vector<FileAddedToken> added_tokens_from_json(const Json& j) {
    std::vector<FileAddedToken> out;
    if (j.is_null()) return out;
    if (!j.is_array()) detail::json_fail("added_tokens", "must be a list");
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        std::string where = fmt::format("added_tokens[{}]", i);
        const Json& e = j[i];
        FileAddedToken t;
        t.id = detail::json_uint(detail::json_field(e, "id", where), where + ".id");
        t.token.content = detail::json_string(e, "content", where);
        t.token.single_word = detail::json_bool_or(e, "single_word", where, false);
        t.token.lstrip = detail::json_bool_or(e, "lstrip", where, false);
        t.token.rstrip = detail::json_bool_or(e, "rstrip", where, false);
        t.token.normalized = detail::json_bool_or(e, "normalized", where, true);
        t.token.special = detail::json_bool_or(e, "special", where, false);
        out.push_back(std::move(t));
    }
    return out;
}

std::string dump(const OJson& j, bool pretty) {
    return j.dump(pretty ? 2 : -1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

bool operator==(const AddedToken& a, const AddedToken& b) {
    return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip && a.rstrip == b.rstrip &&
           a.normalized == b.normalized && a.special == b.special;
}

Tokenizer::Tokenizer(Model model) : model_(std::move(model)), added_(std::make_unique<detail::AddedVocabulary>()) {}
Tokenizer::Tokenizer(const Tokenizer& o)
    : model_(o.model_),
      normalizer_(o.normalizer_),
      pre_tokenizer_(o.pre_tokenizer_),
      post_processor_(o.post_processor_),
      decoder_(o.decoder_),
      truncation_(o.truncation_),
      padding_(o.padding_),
      added_(std::make_unique<detail::AddedVocabulary>(*o.added_)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(const Tokenizer& o) {
    if (this != &o) *this = Tokenizer(o);
    return *this;
}
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = base::read_file(path);
    } catch (const std::exception& e) {
        base::fail("cannot read tokenizer file {}: {}", path.string(), e.what());
    }
    try {
        return from_json(text);
    } catch (const base::Error& e) {
        base::fail("cannot load tokenizer file {}: {}", path.string(), e.what());
    }
}

Tokenizer Tokenizer::from_json(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        base::fail("invalid tokenizer: not valid JSON: {}", e.what());
    }
    if (!j.is_object()) detail::json_fail("", fmt::format("expected an object, found {}", j.type_name()));
    Tokenizer t(detail::model_from_json(detail::json_field(j, "model", ""), "model"));
    if (const Json* n = detail::json_optional(j, "normalizer")) t.normalizer_ = detail::normalizer_from_json(*n, "normalizer");
    if (const Json* p = detail::json_optional(j, "pre_tokenizer")) {
        t.pre_tokenizer_ = detail::pre_tokenizer_from_json(*p, "pre_tokenizer");
    }
    if (const Json* p = detail::json_optional(j, "post_processor")) {
        t.post_processor_ = detail::post_processor_from_json(*p, "post_processor");
    }
    if (const Json* d = detail::json_optional(j, "decoder")) t.decoder_ = detail::decoder_from_json(*d, "decoder");
    if (auto it = j.find("truncation"); it != j.end()) t.truncation_ = truncation_from_json(*it);
    if (auto it = j.find("padding"); it != j.end()) t.padding_ = padding_from_json(*it);

    std::vector<FileAddedToken> file_tokens;
    if (auto it = j.find("added_tokens"); it != j.end()) file_tokens = added_tokens_from_json(*it);
    std::vector<AddedToken> tokens;
    tokens.reserve(file_tokens.size());
    for (const auto& f : file_tokens) tokens.push_back(f.token);
    t.added_->add_tokens(tokens, t.model_, t.normalizer_);
    // Added tokens take the model's id when the model knows them and the next
    // free id otherwise, whatever id the file gives.
    std::size_t moved = 0;
    const FileAddedToken* first = nullptr;
    std::optional<TokenId> first_id;
    for (const auto& f : file_tokens) {
        auto id = t.token_to_id(f.token.content);
        if (id && *id != f.id) {
            if (!first) {
                first = &f;
                first_id = id;
            }
            ++moved;
        }
    }
    if (moved > 0) {
        PV_WARN("{} added tokens have other ids than the file gives them; first: {:?} has id {} in the file, {} here",
                moved, first->token.content, first->id, *first_id);
    }
    return t;
}

std::string Tokenizer::to_json(bool pretty) const {
    OJson j = OJson::object();
    j["version"] = "1.0";
    j["truncation"] = truncation_to_json(truncation_);
    j["padding"] = padding_to_json(padding_);
    OJson added = OJson::array();
    for (const auto& [id, t] : added_->by_id()) {
        added.push_back(OJson{{"id", id},
                              {"content", t.content},
                              {"single_word", t.single_word},
                              {"lstrip", t.lstrip},
                              {"rstrip", t.rstrip},
                              {"normalized", t.normalized},
                              {"special", t.special}});
    }
    j["added_tokens"] = std::move(added);
    j["normalizer"] = normalizer_ ? normalizer_->impl().to_json() : OJson(nullptr);
    j["pre_tokenizer"] = pre_tokenizer_ ? pre_tokenizer_->impl().to_json() : OJson(nullptr);
    j["post_processor"] = post_processor_ ? post_processor_->impl().to_json() : OJson(nullptr);
    j["decoder"] = decoder_ ? decoder_->impl().to_json() : OJson(nullptr);
    j["model"] = model_.impl().to_json(true);
    return dump(j, pretty);
}

std::string Tokenizer::describe() const {
    OJson j = OJson::object();
    j["normalizer"] = normalizer_ ? normalizer_->impl().to_json() : OJson(nullptr);
    j["pre_tokenizer"] = pre_tokenizer_ ? pre_tokenizer_->impl().to_json() : OJson(nullptr);
    j["model"] = model_.impl().to_json(false);
    j["post_processor"] = post_processor_ ? post_processor_->impl().to_json() : OJson(nullptr);
    j["decoder"] = decoder_ ? decoder_->impl().to_json() : OJson(nullptr);
    j["added_tokens"] = added_->size();
    j["truncation"] = truncation_to_json(truncation_);
    j["padding"] = padding_to_json(padding_);
    return dump(j, false);
}

void Tokenizer::set_model(Model model) {
    model_ = std::move(model);
    added_->refresh(model_, normalizer_);
}

void Tokenizer::set_normalizer(std::optional<Normalizer> normalizer) {
    normalizer_ = std::move(normalizer);
    added_->refresh(model_, normalizer_);
}

void Tokenizer::set_pre_tokenizer(std::optional<PreTokenizer> pre_tokenizer) { pre_tokenizer_ = std::move(pre_tokenizer); }
void Tokenizer::set_post_processor(std::optional<PostProcessor> post_processor) {
    post_processor_ = std::move(post_processor);
}
void Tokenizer::set_decoder(std::optional<Decoder> decoder) { decoder_ = std::move(decoder); }

void Tokenizer::set_truncation(std::optional<TruncationParams> params) {
    if (params) {
        std::size_t added = added_special_token_count(false);
        if (params->max_length < added || params->max_length - added <= params->stride) {
            base::fail(
                "truncation stride {} must be below the effective max length {} (max length {} less {} added special "
                "tokens)",
                params->stride, params->max_length < added ? 0 : params->max_length - added, params->max_length, added);
        }
    }
    truncation_ = params;
}

void Tokenizer::set_padding(std::optional<PaddingParams> params) {
    if (params && params->pad_to_multiple_of && *params->pad_to_multiple_of == 0) {
        base::fail("padding to a multiple of 0 is not possible");
    }
    padding_ = std::move(params);
}

std::size_t Tokenizer::add_tokens(std::span<const AddedToken> tokens) {
    return added_->add_tokens(tokens, model_, normalizer_);
}

std::size_t Tokenizer::add_special_tokens(std::span<const AddedToken> tokens) {
    std::vector<AddedToken> special(tokens.begin(), tokens.end());
    for (auto& t : special) t.special = true;
    return added_->add_tokens(special, model_, normalizer_);
}

std::size_t Tokenizer::add_special_tokens(std::span<const std::string> contents) {
    std::vector<AddedToken> special;
    special.reserve(contents.size());
    for (const auto& c : contents) special.push_back(AddedToken::special_token(c));
    return added_->add_tokens(special, model_, normalizer_);
}

std::vector<std::pair<TokenId, AddedToken>> Tokenizer::added_tokens() const {
    return {added_->by_id().begin(), added_->by_id().end()};
}

bool Tokenizer::is_special_token(std::string_view content) const { return added_->is_special(content); }

std::size_t Tokenizer::added_special_token_count(bool pair) const {
    return post_processor_ ? post_processor_->added_tokens(pair) : 0;
}

Encoding Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id, std::uint32_t sequence_id,
                                    bool track_offsets) const {
    if (!base::utf8::is_valid(text)) base::fail("text to encode is not valid UTF-8");
    detail::PreTokenizedString p = added_->extract_and_normalize(text, normalizer_);
    if (pre_tokenizer_) pre_tokenizer_->impl().pre_tokenize(p);
    Encoding e;
    std::size_t expected = 0;
    for (const auto& split : p.splits) expected += split.normalized.size() / 3 + 1;
    e.ids.reserve(expected);
    e.word_ids.reserve(expected);
    if (track_offsets) {
        e.offsets.reserve(expected);
        e.tokens.reserve(expected);
    }
    std::vector<ModelToken> tokens;
    for (std::size_t word = 0; word < p.splits.size(); ++word) {
        auto& split = p.splits[word];
        tokens.clear();
        if (split.tokens) tokens = std::move(*split.tokens);
        else model_.impl().tokenize(split.normalized.get(), tokens);
        for (auto& t : tokens) {
            e.ids.push_back(t.id);
            if (track_offsets) {
                detail::Align a = split.normalized.to_original(t.start, t.end);
                e.offsets.push_back({a.start, a.end});
                e.tokens.push_back(std::move(t.value));
            }
        }
        for (std::size_t k = 0; k < tokens.size(); ++k) e.word_ids.push_back(static_cast<std::uint32_t>(word));
    }
    std::size_t n = e.ids.size();
    if (!track_offsets) {
        e.offsets.assign(n, Offsets{});
        e.tokens.assign(n, std::string());
    }
    e.type_ids.assign(n, type_id);
    e.sequence_ids.assign(n, sequence_id);
    e.special_tokens_mask.assign(n, 0);
    e.attention_mask.assign(n, 1);
    return e;
}

Encoding Tokenizer::post_process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const {
    if (truncation_) {
        TruncationParams params = *truncation_;
        std::size_t added = add_special_tokens ? added_special_token_count(second.has_value()) : 0;
        if (added > 0) {
            if (params.max_length < added) {
                base::fail("truncation max length {} leaves no room for the {} special tokens", params.max_length, added);
            }
            params.max_length -= added;
        }
        detail::truncate_encodings(first, second ? &*second : nullptr, params);
    }
    std::vector<Encoding> encodings;
    encodings.push_back(std::move(first));
    if (second) encodings.push_back(std::move(*second));
    if (post_processor_) post_processor_->impl().process(encodings, add_special_tokens);
    Encoding out = detail::merge_all(std::move(encodings));
    if (padding_) {
        std::span<Encoding> one(&out, 1);
        pad_encodings(one, *padding_);
    }
    return out;
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    return post_process(encode_sequence(text, 0, 0, true), std::nullopt, add_special_tokens);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second, bool add_special_tokens) const {
    return post_process(encode_sequence(first, 0, 0, true), encode_sequence(second, 1, 1, true), add_special_tokens);
}

std::vector<TokenId> Tokenizer::encode_ids(std::string_view text, bool add_special_tokens) const {
    return post_process(encode_sequence(text, 0, 0, false), std::nullopt, add_special_tokens).ids;
}

template <typename Text>
std::vector<Encoding> Tokenizer::encode_batch_impl(std::span<const Text> texts, bool add_special_tokens) const {
    std::vector<Encoding> out;
    if (texts.size() <= 1) {
        for (const auto& t : texts) out.push_back(encode(t, add_special_tokens));
    } else {
        out = runtime::parallel_pool().map(texts.size(), [&](std::size_t i) { return encode(texts[i], add_special_tokens); });
    }
    if (padding_) pad_encodings(out, *padding_);
    return out;
}

std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string> texts, bool add_special_tokens) const {
    return encode_batch_impl(texts, add_special_tokens);
}

std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string_view> texts, bool add_special_tokens) const {
    return encode_batch_impl(texts, add_special_tokens);
}

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (TokenId id : ids) {
        const std::string* text = nullptr;
        if (const AddedToken* t = added_->token(id)) text = &t->content;
        else text = model_.impl().id_to_token(id);
        if (!text) continue;
        if (skip_special_tokens && added_->is_special(*text)) continue;
        tokens.push_back(*text);
    }
    if (decoder_) return decoder_->decode(std::move(tokens));
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += ' ';
        out += tokens[i];
    }
    return out;
}

std::vector<std::string> Tokenizer::decode_batch(std::span<const std::vector<TokenId>> ids,
                                                 bool skip_special_tokens) const {
    if (ids.size() <= 1) {
        std::vector<std::string> out;
        for (const auto& list : ids) out.push_back(decode(list, skip_special_tokens));
        return out;
    }
    return runtime::parallel_pool().map(ids.size(), [&](std::size_t i) { return decode(ids[i], skip_special_tokens); });
}

std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const {
    if (auto id = added_->token_to_id(token)) return id;
    return model_.impl().token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(TokenId id) const {
    if (const AddedToken* t = added_->token(id)) return t->content;
    if (const std::string* s = model_.impl().id_to_token(id)) return *s;
    return std::nullopt;
}

std::unordered_map<std::string, TokenId> Tokenizer::vocab(bool with_added_tokens) const {
    std::unordered_map<std::string, TokenId> out;
    out.reserve(model_.vocab_size() + (with_added_tokens ? added_->size() : 0));
    model_.impl().for_each_token([&](const std::string& text, TokenId id) { out.emplace(text, id); });
    if (with_added_tokens) {
        for (const auto& [content, id] : added_->map()) out.insert_or_assign(content, id);
    }
    return out;
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
    if (!with_added_tokens) return model_.vocab_size();
    std::size_t extra = 0;
    for (const auto& [content, id] : added_->map()) {
        if (!model_.impl().token_to_id(content)) ++extra;
    }
    return model_.vocab_size() + extra;
}

void pad_encodings(std::span<Encoding> encodings, const PaddingParams& params) {
    if (encodings.empty()) return;
    std::size_t length = 0;
    if (params.fixed_length) {
        length = *params.fixed_length;
    } else {
        for (const auto& e : encodings) length = std::max(length, e.size());
    }
    if (params.pad_to_multiple_of && *params.pad_to_multiple_of > 0 && length % *params.pad_to_multiple_of != 0) {
        length += *params.pad_to_multiple_of - length % *params.pad_to_multiple_of;
    }
    for (auto& e : encodings) detail::pad_encoding(e, length, params);
}

}  // namespace tokenizers
