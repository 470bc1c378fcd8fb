#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/tokenizers/internal/component_table.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

namespace tokenizers {

namespace detail {
namespace {

const Matcher& gpt2_matcher() {
    static const Matcher m(Pattern::regex(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"));
    return m;
}

void to_byte_chars(NormalizedString& n) {
    const std::string& s = n.get();
    const auto& align = n.alignments();
    std::string out;
    std::vector<Align> out_align;
    out.reserve(s.size() * 2);
    out_align.reserve(s.size() * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::string& c = byte_char(static_cast<unsigned char>(s[i]));
        out.append(c);
        // Every byte of a character keeps the character's alignment.
        out_align.push_back(align[i]);
        if (c.size() == 2) out_align.push_back(align[i]);
    }
    n.replace_all(std::move(out), std::move(out_align));
}

class ByteLevelPreTokenizer : public PreTokenizerImpl {
public:
    ByteLevelPreTokenizer(bool add_prefix_space, bool trim_offsets, bool use_regex)
        : add_prefix_space_(add_prefix_space), trim_offsets_(trim_offsets), use_regex_(use_regex) {}

    void pre_tokenize(PreTokenizedString& text) const override {
        text.split([this](std::size_t, NormalizedString&& n, std::vector<NormalizedString>& out) {
            if (add_prefix_space_ && !n.get().starts_with(' ')) n.prepend(" ");
            if (use_regex_) out = n.split(gpt2_matcher(), SplitBehavior::Isolated, false);
            else out.push_back(std::move(n));
        });
        text.normalize(to_byte_chars);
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

class SplitPreTokenizer : public PreTokenizerImpl {
public:
    SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
        : matcher_(pattern), behavior_(behavior), invert_(invert) {}
    void pre_tokenize(PreTokenizedString& text) const override {
        text.split([this](std::size_t, NormalizedString&& n, std::vector<NormalizedString>& out) {
            out = n.split(matcher_, behavior_, invert_);
        });
    }
    OJson to_json() const override {
        return OJson{{"type", "Split"},
                     {"pattern", pattern_to_json(matcher_.pattern())},
                     {"behavior", split_behavior_name(behavior_)},
                     {"invert", invert_}};
    }

private:
    Matcher matcher_;
    SplitBehavior behavior_;
    bool invert_;
};

class CharSplitPreTokenizer : public PreTokenizerImpl {
public:
    enum class Kind { WhitespaceSplit, Punctuation, Digits, Bert, CharDelimiter };
    CharSplitPreTokenizer(Kind kind, SplitBehavior behavior, char32_t delimiter = 0, bool individual = false)
        : kind_(kind), behavior_(behavior), delimiter_(delimiter), individual_(individual) {}

    void pre_tokenize(PreTokenizedString& text) const override {
        switch (kind_) {
            case Kind::WhitespaceSplit:
                split(text, is_whitespace, SplitBehavior::Removed);
                break;
            case Kind::Punctuation:
                split(text, is_punctuation, behavior_);
                break;
            case Kind::Digits:
                split(text, is_numeric, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
                break;
            case Kind::Bert:
                split(text, is_whitespace, SplitBehavior::Removed);
                split(text, is_punctuation, SplitBehavior::Isolated);
                break;
            case Kind::CharDelimiter: {
                char32_t d = delimiter_;
                split(text, [d](char32_t c) { return c == d; }, SplitBehavior::Removed);
                break;
            }
        }
    }

    OJson to_json() const override {
        switch (kind_) {
            case Kind::WhitespaceSplit: return OJson{{"type", "WhitespaceSplit"}};
            case Kind::Punctuation: return OJson{{"type", "Punctuation"}, {"behavior", split_behavior_name(behavior_)}};
            case Kind::Digits: return OJson{{"type", "Digits"}, {"individual_digits", individual_}};
            case Kind::Bert: return OJson{{"type", "BertPreTokenizer"}};
            case Kind::CharDelimiter: return OJson{{"type", "CharDelimiterSplit"}, {"delimiter", utf8(delimiter_)}};
        }
        return OJson();
    }

private:
    static void split(PreTokenizedString& text, const std::function<bool(char32_t)>& is_delimiter,
                      SplitBehavior behavior) {
        text.split([&](std::size_t, NormalizedString&& n, std::vector<NormalizedString>& out) {
            out = n.split_chars(is_delimiter, behavior);
        });
    }
    Kind kind_;
    SplitBehavior behavior_;
    char32_t delimiter_;
    bool individual_;
};

class WhitespacePreTokenizer : public PreTokenizerImpl {
public:
    void pre_tokenize(PreTokenizedString& text) const override {
        static const Matcher m(Pattern::regex(R"(\w+|[^\w\s]+)"));
        text.split([](std::size_t, NormalizedString&& n, std::vector<NormalizedString>& out) {
            out = n.split(m, SplitBehavior::Removed, true);
        });
    }
    OJson to_json() const override { return OJson{{"type", "Whitespace"}}; }
};

class MetaspacePreTokenizer : public PreTokenizerImpl {
public:
    MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
        : replacement_text_(utf8(replacement)), scheme_(scheme), split_(split),
          matcher_(Pattern::string(replacement_text_)) {}

    void pre_tokenize(PreTokenizedString& text) const override {
        text.split([this](std::size_t, NormalizedString&& n, std::vector<NormalizedString>& out) {
            n.map_chars([this](char32_t c, std::string& o) {
                if (c == ' ') o += replacement_text_;
                else append_utf8(o, c);
            });
            bool starts = n.get().starts_with(replacement_text_);
            if (scheme_ == PrependScheme::Always && !starts) n.prepend(replacement_text_);
            if (scheme_ == PrependScheme::First && !starts && n.original().start == 0) n.prepend(replacement_text_);
            if (split_) out = n.split(matcher_, SplitBehavior::MergedWithNext, false);
            else out.push_back(std::move(n));
        });
    }
    OJson to_json() const override {
        return OJson{{"type", "Metaspace"},
                     {"replacement", replacement_text_},
                     {"prepend_scheme", prepend_scheme_name(scheme_)},
                     {"split", split_}};
    }

private:
    std::string replacement_text_;
    PrependScheme scheme_;
    bool split_;
    Matcher matcher_;
};

class SequencePreTokenizer final : public SequenceOf<PreTokenizer, PreTokenizerImpl> {
public:
    explicit SequencePreTokenizer(std::vector<PreTokenizer> parts) : SequenceOf(std::move(parts), "pretokenizers") {}
    void pre_tokenize(PreTokenizedString& text) const override {
        each([&](const PreTokenizerImpl& p) { p.pre_tokenize(text); });
    }
};

template <typename T, typename... Args>
PreTokenizer make(Args&&... args) {
    return make_component<PreTokenizer, T>(std::forward<Args>(args)...);
}

PreTokenizer metaspace_from_json(const Json& j, const std::string& where) {
    const MetaspaceSettings s = metaspace_settings_from_json(j, where);
    return pre_tokenizers::metaspace(s.replacement, s.prepend_scheme, s.split);
}

PreTokenizer punctuation_from_json(const Json& j, const std::string& where) {
    SplitBehavior b = SplitBehavior::Isolated;
    if (const Json* v = json_optional(j, "behavior")) b = split_behavior_from_json(*v, where);
    return pre_tokenizers::punctuation(b);
}

}  // namespace

PreTokenizer pre_tokenizer_from_json(const Json& j, const std::string& where) {
    static const ComponentTable<PreTokenizer> table{
        .kind = "pre-tokenizer",
        .sequence_key = "pretokenizers",
        .sequence_without_type = true,
        .place_errors = true,
        .read_part = pre_tokenizer_from_json,
        .sequence = pre_tokenizers::sequence,
        .factories = {
            {"ByteLevel",
             [](const Json& j, const std::string& where) {
                 return pre_tokenizers::byte_level(json_bool_or(j, "add_prefix_space", where, true),
                                                   json_bool_or(j, "trim_offsets", where, true),
                                                   json_bool_or(j, "use_regex", where, true));
             }},
            {"Split",
             [](const Json& j, const std::string& where) {
                 return pre_tokenizers::split(json_pattern(json_field(j, "pattern", where), where),
                                              split_behavior_from_json(json_field(j, "behavior", where), where),
                                              json_bool_or(j, "invert", where, false));
             }},
            {"Whitespace", [](const Json&, const std::string&) { return pre_tokenizers::whitespace(); }},
            {"WhitespaceSplit", [](const Json&, const std::string&) { return pre_tokenizers::whitespace_split(); }},
            {"Metaspace", metaspace_from_json},
            {"Punctuation", punctuation_from_json},
            {"Digits",
             [](const Json& j, const std::string& where) {
                 return pre_tokenizers::digits(json_bool_or(j, "individual_digits", where, false));
             }},
            {"BertPreTokenizer", [](const Json&, const std::string&) { return pre_tokenizers::bert(); }},
            {"CharDelimiterSplit",
             [](const Json& j, const std::string& where) {
                 return pre_tokenizers::char_delimiter_split(json_char(j, "delimiter", where, 0));
             }},
        }};
    return read_component(table, j, where);
}

}  // namespace detail

PreTokenizer::PreTokenizer(std::shared_ptr<const detail::PreTokenizerImpl> impl) : impl_(std::move(impl)) {}

std::vector<PreTokenizer::Piece> PreTokenizer::pre_tokenize(std::string_view text) const {
    if (!base::utf8::is_valid(text)) base::fail("text to pre-tokenize is not valid UTF-8");
    detail::PreTokenizedString p(detail::NormalizedString(text, 0));
    impl_->pre_tokenize(p);
    std::vector<Piece> out;
    for (auto& s : p.splits) {
        auto o = s.normalized.original();
        out.push_back({s.normalized.get(), o.start, o.end});
    }
    return out;
}

namespace pre_tokenizers {
using namespace detail;
PreTokenizer byte_level(bool add_prefix_space, bool trim_offsets, bool use_regex) {
    return make<ByteLevelPreTokenizer>(add_prefix_space, trim_offsets, use_regex);
}
PreTokenizer split(Pattern pattern, SplitBehavior behavior, bool invert) {
    return make<SplitPreTokenizer>(std::move(pattern), behavior, invert);
}
PreTokenizer whitespace() { return make<WhitespacePreTokenizer>(); }
PreTokenizer whitespace_split() {
    return make<CharSplitPreTokenizer>(CharSplitPreTokenizer::Kind::WhitespaceSplit, SplitBehavior::Removed);
}
PreTokenizer metaspace(char32_t replacement, PrependScheme prepend_scheme, bool split) {
    return make<MetaspacePreTokenizer>(replacement, prepend_scheme, split);
}
PreTokenizer punctuation(SplitBehavior behavior) {
    return make<CharSplitPreTokenizer>(CharSplitPreTokenizer::Kind::Punctuation, behavior);
}
PreTokenizer digits(bool individual_digits) {
    return make<CharSplitPreTokenizer>(CharSplitPreTokenizer::Kind::Digits, SplitBehavior::Isolated, 0,
                                       individual_digits);
}
PreTokenizer bert() { return make<CharSplitPreTokenizer>(CharSplitPreTokenizer::Kind::Bert, SplitBehavior::Isolated); }
PreTokenizer char_delimiter_split(char32_t delimiter) {
    return make<CharSplitPreTokenizer>(CharSplitPreTokenizer::Kind::CharDelimiter, SplitBehavior::Removed, delimiter);
}
PreTokenizer sequence(std::vector<PreTokenizer> parts) { return make<SequencePreTokenizer>(std::move(parts)); }
}  // namespace pre_tokenizers

}  // namespace tokenizers
