#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/component_table.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/encoding_ops.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

#include <map>

namespace tokenizers {

namespace detail {

void trim_byte_level_offsets(Encoding& encoding, bool add_prefix_space) {
    static const std::string space = byte_char(' ');
    auto is_space = [](char32_t c) { return c == 0x120 || is_whitespace(c); };
    for (std::size_t i = 0; i < encoding.size(); ++i) {
        const std::string& token = encoding.tokens[i];
        Offsets& o = encoding.offsets[i];
        std::size_t leading = 0, trailing = 0, pos = 0;
        while (pos < token.size() && is_space(next_char(token, pos))) ++leading;
        pos = token.size();
        while (pos > 0 && is_space(prev_char(token, pos))) ++trailing;
        if (leading == 0 && trailing == 0) continue;
        if (leading > 0) {
            bool first = i == 0 || o.start == 0;
            // A single space in front of the first token is the one the pre-tokenizer added.
            if (first && add_prefix_space && leading == 1) leading = 0;
            o.start = std::min(o.start + leading, o.end);
        }
        if (trailing > 0 && o.end >= trailing) o.end = std::max(o.end - trailing, o.start);
    }
    for (auto& over : encoding.overflowing) trim_byte_level_offsets(over, add_prefix_space);
}

namespace {

class TemplateProcessor : public PostProcessorImpl {
public:
    TemplateProcessor(std::vector<processors::TemplatePiece> single, std::vector<processors::TemplatePiece> pair,
                      std::vector<processors::TemplateSpecialToken> special)
        : single_(std::move(single)), pair_(std::move(pair)) {
        for (auto& s : special) {
            if (s.ids.size() != s.tokens.size()) {
                base::fail("template special token \"{}\" has {} ids but {} tokens", s.id, s.ids.size(), s.tokens.size());
            }
            std::string id = s.id;
            special_.insert_or_assign(std::move(id), std::move(s));
        }
        for (const auto* list : {&single_, &pair_}) {
            for (const auto& p : *list) {
                if (p.kind == processors::TemplatePiece::Kind::SpecialToken && !special_.count(p.id)) {
                    base::fail("template uses the special token \"{}\" which is not among its special tokens", p.id);
                }
                if (p.kind == processors::TemplatePiece::Kind::Sequence && p.id != "A" && p.id != "B") {
                    base::fail("template sequence must be A or B, found \"{}\"", p.id);
                }
            }
        }
        for (const auto& p : single_) {
            if (p.kind == processors::TemplatePiece::Kind::Sequence && p.id == "B") {
                base::fail("the single template cannot use the sequence B");
            }
        }
    }

    std::size_t added_tokens(bool pair) const override {
        std::size_t n = 0;
        for (const auto& p : pair ? pair_ : single_) {
            if (p.kind == processors::TemplatePiece::Kind::SpecialToken) n += special_.at(p.id).ids.size();
        }
        return n;
    }

    void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
        const auto& tmpl = encodings.size() == 2 ? pair_ : single_;
        std::vector<Encoding> out;
        for (const auto& p : tmpl) {
            if (p.kind == processors::TemplatePiece::Kind::Sequence) {
                std::size_t i = p.id == "A" ? 0 : 1;
                if (i >= encodings.size()) continue;
                Encoding e = encodings[i];
                set_type_ids(e, p.type_id);
                set_sequence_id(e, static_cast<std::uint32_t>(i));
                out.push_back(std::move(e));
            } else if (add_special_tokens) {
                const auto& s = special_.at(p.id);
                out.push_back(special_encoding(s.ids, s.tokens, p.type_id));
            }
        }
        encodings = std::move(out);
    }

    OJson to_json() const override {
        auto pieces = [](const std::vector<processors::TemplatePiece>& list) {
            OJson a = OJson::array();
            for (const auto& p : list) {
                OJson inner{{"id", p.id}, {"type_id", p.type_id}};
                a.push_back(OJson{{p.kind == processors::TemplatePiece::Kind::Sequence ? "Sequence" : "SpecialToken",
                                   std::move(inner)}});
            }
            return a;
        };
        OJson special = OJson::object();
        for (const auto& [name, s] : special_) special[name] = OJson{{"id", s.id}, {"ids", s.ids}, {"tokens", s.tokens}};
        return OJson{{"type", "TemplateProcessing"},
                     {"single", pieces(single_)},
                     {"pair", pieces(pair_)},
                     {"special_tokens", std::move(special)}};
    }

private:
    std::vector<processors::TemplatePiece> single_, pair_;
    std::map<std::string, processors::TemplateSpecialToken> special_;
};

class ByteLevelProcessor : public PostProcessorImpl {
public:
    ByteLevelProcessor(bool add_prefix_space, bool trim_offsets, bool use_regex)
        : add_prefix_space_(add_prefix_space), trim_offsets_(trim_offsets), use_regex_(use_regex) {}
    std::size_t added_tokens(bool) const override { return 0; }
    void process(std::vector<Encoding>& encodings, bool) const override {
        if (trim_offsets_) {
            for (auto& e : encodings) trim_byte_level_offsets(e, add_prefix_space_);
        }
        for (std::size_t i = 0; i < encodings.size(); ++i) set_sequence_id(encodings[i], static_cast<std::uint32_t>(i));
    }
    OJson to_json() const override {
        return OJson{{"type", "ByteLevel"},
                     {"add_prefix_space", add_prefix_space_},
                     {"trim_offsets", trim_offsets_},
                     {"use_regex", use_regex_}};
    }

private:
    bool add_prefix_space_, trim_offsets_, use_regex_;
};

// [CLS] A [SEP] (B [SEP]) and, for RoBERTa, <s> A </s> (</s> B </s>).
class BertLikeProcessor : public PostProcessorImpl {
public:
    BertLikeProcessor(bool roberta, std::pair<std::string, TokenId> sep, std::pair<std::string, TokenId> cls,
                      bool trim_offsets, bool add_prefix_space)
        : roberta_(roberta),
          sep_(std::move(sep)),
          cls_(std::move(cls)),
          trim_offsets_(trim_offsets),
          add_prefix_space_(add_prefix_space) {}

    std::size_t added_tokens(bool pair) const override {
        if (roberta_) return pair ? 4 : 2;
        return pair ? 3 : 2;
    }

    void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
        if (roberta_) {
            if (trim_offsets_) {
                for (auto& e : encodings) trim_byte_level_offsets(e, add_prefix_space_);
            }
            // Every RoBERTa token has type 0.
            for (auto& e : encodings) zero_types(e);
        }
        if (!add_special_tokens) return;
        for (std::size_t i = 0; i < encodings.size(); ++i) wrap(encodings[i], i);
    }

    OJson to_json() const override {
        OJson j{{"type", roberta_ ? "RobertaProcessing" : "BertProcessing"},
                {"sep", OJson::array({sep_.first, sep_.second})},
                {"cls", OJson::array({cls_.first, cls_.second})}};
        if (roberta_) {
            j["trim_offsets"] = trim_offsets_;
            j["add_prefix_space"] = add_prefix_space_;
        }
        return j;
    }

private:
    static void zero_types(Encoding& e) {
        set_type_ids(e, 0);
        for (auto& o : e.overflowing) zero_types(o);
    }

    void wrap(Encoding& e, std::size_t index) const {
        for (auto& o : e.overflowing) wrap(o, index);
        std::uint32_t seq = static_cast<std::uint32_t>(index);
        set_sequence_id(e, seq);
        std::uint32_t type = roberta_ ? 0 : static_cast<std::uint32_t>(index);
        Encoding out;
        if (index == 0) {
            out = special_encoding({cls_.second}, {cls_.first}, 0);
        } else if (roberta_) {
            out = special_encoding({sep_.second}, {sep_.first}, 0);
        }
        std::vector<Encoding> overflowing = std::move(e.overflowing);
        e.overflowing.clear();
        merge_into(out, e);
        merge_into(out, special_encoding({sep_.second}, {sep_.first}, type));
        out.overflowing = std::move(overflowing);
        e = std::move(out);
    }

    bool roberta_;
    std::pair<std::string, TokenId> sep_, cls_;
    bool trim_offsets_, add_prefix_space_;
};

class SequenceProcessor final : public SequenceOf<PostProcessor, PostProcessorImpl> {
public:
    explicit SequenceProcessor(std::vector<PostProcessor> parts) : SequenceOf(std::move(parts), "processors") {}
    std::size_t added_tokens(bool pair) const override {
        std::size_t n = 0;
        each([&](const PostProcessorImpl& p) { n += p.added_tokens(pair); });
        return n;
    }
    void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
        each([&](const PostProcessorImpl& p) { p.process(encodings, add_special_tokens); });
    }
};

template <typename T, typename... Args>
PostProcessor make(Args&&... args) {
    return make_component<PostProcessor, T>(std::forward<Args>(args)...);
}

std::vector<processors::TemplatePiece> template_from_json(const Json& j, const std::string& where) {
    if (j.is_string()) return processors::parse_template(j.get<std::string>());
    if (!j.is_array()) json_fail(where, "a template must be a list of pieces or a text");
    std::vector<processors::TemplatePiece> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const Json& p = j[i];
        if (p.is_string()) {
            auto parsed = processors::parse_template(p.get<std::string>());
            out.insert(out.end(), parsed.begin(), parsed.end());
            continue;
        }
        std::string at = fmt::format("{}[{}]", where, i);
        processors::TemplatePiece piece;
        const Json* body = nullptr;
        if ((body = json_optional(p, "Sequence"))) piece.kind = processors::TemplatePiece::Kind::Sequence;
        else if ((body = json_optional(p, "SpecialToken"))) piece.kind = processors::TemplatePiece::Kind::SpecialToken;
        else json_fail(at, "a template piece must be {\"Sequence\": ...} or {\"SpecialToken\": ...}");
        piece.id = json_string(*body, "id", at);
        piece.type_id = static_cast<std::uint32_t>(json_uint_or(*body, "type_id", at, 0));
        out.push_back(std::move(piece));
    }
    return out;
}

std::pair<std::string, TokenId> token_pair(const Json& j, const char* key, const std::string& where) {
    const Json& v = json_field(j, key, where);
    if (!v.is_array() || v.size() != 2 || !v[0].is_string()) {
        json_fail(where, fmt::format("\"{}\" must be [token, id]", key));
    }
    return {v[0].get<std::string>(), static_cast<TokenId>(json_uint(v[1], where + "." + key))};
}

PostProcessor template_processing_from_json(const Json& j, const std::string& where) {
    auto single = template_from_json(json_field(j, "single", where), where + ".single");
    auto pair = template_from_json(json_field(j, "pair", where), where + ".pair");
    std::vector<processors::TemplateSpecialToken> special;
    if (const Json* s = json_optional(j, "special_tokens")) {
        if (!s->is_object()) json_fail(where, "\"special_tokens\" must be an object");
        for (auto it = s->begin(); it != s->end(); ++it) {
            std::string at = where + ".special_tokens." + it.key();
            processors::TemplateSpecialToken t;
            t.id = json_string(it.value(), "id", at);
            const Json& ids = json_field(it.value(), "ids", at);
            const Json& tokens = json_field(it.value(), "tokens", at);
            if (!ids.is_array() || !tokens.is_array()) json_fail(at, "\"ids\" and \"tokens\" must be lists");
            for (const auto& id : ids) t.ids.push_back(static_cast<TokenId>(json_uint(id, at + ".ids")));
            for (const auto& tok : tokens) {
                if (!tok.is_string()) json_fail(at, "\"tokens\" must hold texts");
                t.tokens.push_back(tok.get<std::string>());
            }
            special.push_back(std::move(t));
        }
    }
    return processors::template_processing(std::move(single), std::move(pair), std::move(special));
}

}  // namespace

PostProcessor post_processor_from_json(const Json& j, const std::string& where) {
    static const ComponentTable<PostProcessor> table{
        .kind = "post-processor",
        .sequence_key = "processors",
        .sequence_without_type = false,
        .place_errors = true,
        .read_part = post_processor_from_json,
        .sequence = processors::sequence,
        .factories = {
            {"TemplateProcessing", template_processing_from_json},
            {"ByteLevel",
             [](const Json& j, const std::string& where) {
                 return processors::byte_level(json_bool_or(j, "add_prefix_space", where, true),
                                               json_bool_or(j, "trim_offsets", where, true),
                                               json_bool_or(j, "use_regex", where, true));
             }},
            {"BertProcessing",
             [](const Json& j, const std::string& where) {
                 return processors::bert(token_pair(j, "sep", where), token_pair(j, "cls", where));
             }},
            {"RobertaProcessing",
             [](const Json& j, const std::string& where) {
                 return processors::roberta(token_pair(j, "sep", where), token_pair(j, "cls", where),
                                            json_bool_or(j, "trim_offsets", where, true),
                                            json_bool_or(j, "add_prefix_space", where, true));
             }},
        }};
    return read_component(table, j, where);
}

}  // namespace detail

PostProcessor::PostProcessor(std::shared_ptr<const detail::PostProcessorImpl> impl) : impl_(std::move(impl)) {}
std::size_t PostProcessor::added_tokens(bool pair) const { return impl_->added_tokens(pair); }

namespace processors {
using namespace detail;

std::vector<TemplatePiece> parse_template(std::string_view text) {
    std::vector<TemplatePiece> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end;
        TemplatePiece piece;
        std::string_view name = word;
        std::uint32_t type_id = 0;
        if (auto colon = word.rfind(':'); colon != std::string_view::npos && colon + 1 < word.size()) {
            std::string_view digits = word.substr(colon + 1);
            bool numeric = !digits.empty();
            for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
            if (numeric) {
                name = word.substr(0, colon);
                type_id = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
            }
        }
        if (name.starts_with('$')) {
            piece.kind = TemplatePiece::Kind::Sequence;
            std::string_view seq = name.substr(1);
            if (seq.empty() || seq == "A" || seq == "a") {
                piece.id = "A";
            } else if (seq == "B" || seq == "b") {
                piece.id = "B";
            } else {
                bool numeric = true;
                for (char c : seq) numeric = numeric && c >= '0' && c <= '9';
                if (!numeric) base::fail("invalid template piece \"{}\"", word);
                piece.id = "A";
                type_id = static_cast<std::uint32_t>(std::stoul(std::string(seq)));
            }
        } else {
            piece.kind = TemplatePiece::Kind::SpecialToken;
            piece.id = std::string(name);
        }
        piece.type_id = type_id;
        out.push_back(std::move(piece));
    }
    return out;
}

PostProcessor template_processing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                                  std::vector<TemplateSpecialToken> special_tokens) {
    return make<TemplateProcessor>(std::move(single), std::move(pair), std::move(special_tokens));
}
PostProcessor byte_level(bool add_prefix_space, bool trim_offsets, bool use_regex) {
    return make<ByteLevelProcessor>(add_prefix_space, trim_offsets, use_regex);
}
PostProcessor bert(std::pair<std::string, TokenId> sep, std::pair<std::string, TokenId> cls) {
    return make<BertLikeProcessor>(false, std::move(sep), std::move(cls), false, false);
}
PostProcessor roberta(std::pair<std::string, TokenId> sep, std::pair<std::string, TokenId> cls, bool trim_offsets,
                      bool add_prefix_space) {
    return make<BertLikeProcessor>(true, std::move(sep), std::move(cls), trim_offsets, add_prefix_space);
}
PostProcessor sequence(std::vector<PostProcessor> parts) { return make<SequenceProcessor>(std::move(parts)); }
}  // namespace processors

}  // namespace tokenizers
