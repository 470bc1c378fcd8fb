#include "platform/base/utf8.hpp"
#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/component_table.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

#include <cstring>

#include <utf8proc.h>

namespace tokenizers {

namespace detail {
namespace {

bool all_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// True when the run [begin, end) is one character that the form leaves as it is.
bool is_single_char_stable(const std::string& s, std::size_t begin, std::size_t end, NormalForm form) {
    std::size_t p = begin;
    char32_t c = next_char(s, p);
    if (p != end) return false;
    const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    bool decomposing = form == NormalForm::NFD || form == NormalForm::NFKD;
    if (decomposing && c >= 0xAC00 && c <= 0xD7A3) return false;  // Hangul syllables come apart
    if (prop->decomp_seqindex == UINT16_MAX) return true;
    // Only the compatibility forms apply a compatibility decomposition.
    bool compat = form == NormalForm::NFKC || form == NormalForm::NFKD;
    return !compat && prop->decomp_type != 0;
}

// Rewrites `text` into one of the normal forms. Alignment is kept per run of a
// starter and its combining marks: output character i of a changed run is
// aligned with input character min(i, last) of that run.
void normalize_form(NormalizedString& text, NormalForm form) {
    const std::string& s = text.get();
    if (all_ascii(s)) return;
    const auto& align = text.alignments();

    struct Run {
        std::size_t begin, end;  // bytes
    };
    std::vector<Run> runs;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = next_char(s, pos);
        bool starter = c < 0x300 || combining_class(c) == 0;
        // Conjoining jamo compose with what precedes them.
        bool jamo_follower = (c >= 0x1160 && c <= 0x11FF);
        if (runs.empty() || (starter && !jamo_follower)) runs.push_back({start, pos});
        else runs.back().end = pos;
    }

    std::string out;
    std::vector<Align> out_align;
    out.reserve(s.size() + 8);
    out_align.reserve(s.size() + 8);
    bool changed = false;
    std::u32string buffer;
    std::vector<Align> char_align;
    bool compat = form == NormalForm::NFKC || form == NormalForm::NFKD;
    for (const Run& run : runs) {
        std::size_t len = run.end - run.begin;
        auto b0 = static_cast<unsigned char>(s[run.begin]);
        // One character below U+00A0 never changes, and below U+00C0 only the
        // compatibility forms change it.
        if ((len == 1 && b0 < 0x80) || (len == 2 && b0 == 0xC2 && (!compat || static_cast<unsigned char>(s[run.begin + 1]) < 0xA0))) {
            out.append(s, run.begin, len);
            out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(run.begin),
                             align.begin() + static_cast<std::ptrdiff_t>(run.end));
            continue;
        }
        if (is_single_char_stable(s, run.begin, run.end, form)) {
            out.append(s, run.begin, len);
            out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(run.begin),
                             align.begin() + static_cast<std::ptrdiff_t>(run.end));
            continue;
        }
        buffer.clear();
        char_align.clear();
        std::size_t p = run.begin;
        while (p < run.end) {
            char_align.push_back(align[p]);
            buffer.push_back(next_char(s, p));
        }
        std::u32string original = buffer;
        normalize_utf32(buffer, form);
        if (buffer == original) {
            out.append(s, run.begin, len);
            out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(run.begin),
                             align.begin() + static_cast<std::ptrdiff_t>(run.end));
            continue;
        }
        changed = true;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            std::size_t before = out.size();
            append_utf8(out, buffer[i]);
            out_align.insert(out_align.end(), out.size() - before, char_align[std::min(i, char_align.size() - 1)]);
        }
    }
    if (changed) text.replace_all(std::move(out), std::move(out_align));
}

class NormalFormNormalizer : public NormalizerImpl {
public:
    explicit NormalFormNormalizer(NormalForm form) : form_(form) {}
    void normalize(NormalizedString& text) const override { normalize_form(text, form_); }
    OJson to_json() const override {
        static const char* names[] = {"NFC", "NFD", "NFKC", "NFKD"};
        return OJson{{"type", names[static_cast<int>(form_)]}};
    }

private:
    NormalForm form_;
};

class LowercaseNormalizer : public NormalizerImpl {
public:
    void normalize(NormalizedString& text) const override {
        text.map_chars([](char32_t c, std::string& out) { append_lowercase(out, c); });
    }
    OJson to_json() const override { return OJson{{"type", "Lowercase"}}; }
};

class StripNormalizer : public NormalizerImpl {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(NormalizedString& text) const override { text.strip(left_, right_); }
    OJson to_json() const override {
        return OJson{{"type", "Strip"}, {"strip_left", left_}, {"strip_right", right_}};
    }

private:
    bool left_, right_;
};

class StripAccentsNormalizer : public NormalizerImpl {
public:
    void normalize(NormalizedString& text) const override {
        text.map_chars([](char32_t c, std::string& out) {
            if (!is_mark_nonspacing(c)) append_utf8(out, c);
        });
    }
    OJson to_json() const override { return OJson{{"type", "StripAccents"}}; }
};

void replace_matches(NormalizedString& text, const Matcher& matcher, const std::string& content) {
    std::vector<Span> spans;
    matcher.find_all(text.get(), spans);
    if (spans.empty()) return;
    const std::string& s = text.get();
    const auto& align = text.alignments();
    std::string out;
    std::vector<Align> out_align;
    out.reserve(s.size());
    out_align.reserve(s.size());
    std::size_t prev = 0;
    for (auto [start, end] : spans) {
        out.append(s, prev, start - prev);
        out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(prev),
                         align.begin() + static_cast<std::ptrdiff_t>(start));
        if (end > start) {
            // The replacement takes the place of the match's last character.
            out.append(content);
            out_align.insert(out_align.end(), content.size(), align[end - 1]);
        }
        prev = end;
    }
    out.append(s, prev, std::string::npos);
    out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(prev), align.end());
    text.replace_all(std::move(out), std::move(out_align));
}

class ReplaceNormalizer : public NormalizerImpl {
public:
    ReplaceNormalizer(Pattern pattern, std::string content) : matcher_(pattern), content_(std::move(content)) {}
    void normalize(NormalizedString& text) const override { replace_matches(text, matcher_, content_); }
    OJson to_json() const override {
        return OJson{{"type", "Replace"}, {"pattern", pattern_to_json(matcher_.pattern())}, {"content", content_}};
    }

private:
    Matcher matcher_;
    std::string content_;
};

class PrependNormalizer : public NormalizerImpl {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(NormalizedString& text) const override { text.prepend(prefix_); }
    OJson to_json() const override { return OJson{{"type", "Prepend"}, {"prepend", prefix_}}; }

private:
    std::string prefix_;
};

bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer : public NormalizerImpl {
public:
    BertNormalizer(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents, bool lowercase)
        : clean_text_(clean_text),
          handle_chinese_chars_(handle_chinese_chars),
          strip_accents_(strip_accents),
          lowercase_(lowercase) {}

    void normalize(NormalizedString& text) const override {
        if (clean_text_) {
            text.map_chars([](char32_t c, std::string& out) {
                if (c == 0 || c == 0xFFFD) return;
                bool white = c == '\t' || c == '\n' || c == '\r' || is_whitespace(c);
                if (!white && is_other(c)) return;
                if (white) out.push_back(' ');
                else append_utf8(out, c);
            });
        }
        if (handle_chinese_chars_) {
            text.map_chars([](char32_t c, std::string& out) {
                if (is_chinese_char(c)) {
                    out.push_back(' ');
                    append_utf8(out, c);
                    out.push_back(' ');
                } else {
                    append_utf8(out, c);
                }
            });
        }
        if (strip_accents_.value_or(lowercase_)) {
            normalize_form(text, NormalForm::NFD);
            text.map_chars([](char32_t c, std::string& out) {
                if (!is_mark_nonspacing(c)) append_utf8(out, c);
            });
        }
        if (lowercase_) text.map_chars([](char32_t c, std::string& out) { append_lowercase(out, c); });
    }

    OJson to_json() const override {
        OJson j{{"type", "BertNormalizer"}, {"clean_text", clean_text_}, {"handle_chinese_chars", handle_chinese_chars_}};
        j["strip_accents"] = strip_accents_ ? OJson(*strip_accents_) : OJson(nullptr);
        j["lowercase"] = lowercase_;
        return j;
    }

private:
    bool clean_text_, handle_chinese_chars_;
    std::optional<bool> strip_accents_;
    bool lowercase_;
};

// SentencePiece's normalization rules: a double-array trie (darts-clone
// layout) over UTF-8 keys whose values index NUL-terminated replacements.
class PrecompiledNormalizer : public NormalizerImpl {
public:
    explicit PrecompiledNormalizer(std::string charsmap) : charsmap_(std::move(charsmap)) {
        if (charsmap_.size() < 4) base::fail("invalid precompiled charsmap: {} bytes is too short", charsmap_.size());
        std::uint32_t trie_size;
        std::memcpy(&trie_size, charsmap_.data(), 4);
        if (trie_size % 4 != 0 || trie_size > charsmap_.size() - 4) {
            base::fail("invalid precompiled charsmap: trie of {} bytes in {} bytes", trie_size, charsmap_.size());
        }
        array_.resize(trie_size / 4);
        if (trie_size > 0) std::memcpy(array_.data(), charsmap_.data() + 4, trie_size);
        normalized_ = charsmap_.substr(4 + trie_size);
        if (!base::utf8::is_valid(normalized_)) base::fail("invalid precompiled charsmap: replacements are not UTF-8");
    }

    void normalize(NormalizedString& text) const override {
        const std::string& s = text.get();
        if (s.empty() || array_.empty()) return;
        const auto& align = text.alignments();
        std::string out;
        std::vector<Align> out_align;
        out.reserve(s.size());
        out_align.reserve(s.size());
        bool modified = false;

        auto emit = [&](std::string_view replacement, std::size_t begin, std::size_t end) {
            // Character i of the replacement sits over input character min(i, last).
            std::vector<Align> chars;
            for (std::size_t p = begin; p < end;) {
                chars.push_back(align[p]);
                p += utf8_len(static_cast<unsigned char>(s[p]));
            }
            std::size_t i = 0;
            for (std::size_t p = 0; p < replacement.size(); ++i) {
                std::size_t n = utf8_len(static_cast<unsigned char>(replacement[p]));
                out.append(replacement.substr(p, n));
                out_align.insert(out_align.end(), n, chars[std::min(i, chars.size() - 1)]);
                p += n;
            }
        };

        std::size_t pos = 0;
        std::int32_t state = 0;
        while (pos < s.size()) {
            // One extended grapheme cluster.
            std::size_t start = pos;
            char32_t prev = next_char(s, pos);
            state = 0;
            while (pos < s.size()) {
                std::size_t q = pos;
                char32_t c = next_char(s, q);
                if (grapheme_break(prev, c, state)) break;
                prev = c;
                pos = q;
            }
            std::string_view grapheme(s.data() + start, pos - start);
            if (grapheme.size() < 6) {
                if (auto rep = transform(grapheme)) {
                    modified = true;
                    emit(*rep, start, pos);
                    continue;
                }
            }
            for (std::size_t p = start; p < pos;) {
                std::size_t n = utf8_len(static_cast<unsigned char>(s[p]));
                std::string_view part(s.data() + p, n);
                if (auto rep = transform(part)) {
                    modified = true;
                    emit(*rep, p, p + n);
                } else {
                    out.append(part);
                    out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(p),
                                     align.begin() + static_cast<std::ptrdiff_t>(p + n));
                }
                p += n;
            }
        }
        if (modified) text.replace_all(std::move(out), std::move(out_align));
    }

    OJson to_json() const override;

    const std::string& charsmap() const { return charsmap_; }

private:
    // The replacement of the shortest key that starts `chunk`.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        auto offset = [](std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
        std::size_t node = 0;
        std::uint32_t unit = array_[0];
        node ^= offset(unit);
        for (unsigned char c : chunk) {
            if (c == 0) break;
            node ^= c;
            if (node >= array_.size()) return std::nullopt;
            unit = array_[node];
            if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
            node ^= offset(unit);
            if (node >= array_.size()) return std::nullopt;
            if ((unit >> 8) & 1) {
                std::size_t index = array_[node] & ((1u << 31) - 1);
                if (index >= normalized_.size()) return std::nullopt;
                std::size_t end = normalized_.find('\0', index);
                if (end == std::string::npos) end = normalized_.size();
                std::string_view rep(normalized_.data() + index, end - index);
                // A replacement cut inside a character is refused rather than emitted.
                if (!base::utf8::is_valid(rep)) return std::nullopt;
                return rep;
            }
        }
        return std::nullopt;
    }

    std::string charsmap_;
    std::vector<std::uint32_t> array_;
    std::string normalized_;
};

std::string base64_encode(std::string_view in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                          static_cast<unsigned char>(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < in.size()) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view in, const std::string& where) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4 != 0) json_fail(where, "\"precompiled_charsmap\" is not valid base64");
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = value(c)) < 0) json_fail(where, "\"precompiled_charsmap\" is not valid base64");
        }
        std::uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(x >> 16);
        if (pad < 2) out += static_cast<char>((x >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(x & 0xFF);
    }
    return out;
}

OJson PrecompiledNormalizer::to_json() const {
    return OJson{{"type", "Precompiled"}, {"precompiled_charsmap", base64_encode(charsmap_)}};
}

class SequenceNormalizer final : public SequenceOf<Normalizer, NormalizerImpl> {
public:
    explicit SequenceNormalizer(std::vector<Normalizer> parts) : SequenceOf(std::move(parts), "normalizers") {}
    void normalize(NormalizedString& text) const override {
        each([&](const NormalizerImpl& p) { p.normalize(text); });
    }
};

template <typename T, typename... Args>
Normalizer make(Args&&... args) {
    return make_component<Normalizer, T>(std::forward<Args>(args)...);
}

Normalizer bert_from_json(const Json& j, const std::string& where) {
    std::optional<bool> strip_accents;
    if (const Json* v = json_optional(j, "strip_accents")) {
        if (!v->is_boolean()) json_fail(where, "\"strip_accents\" must be true, false or null");
        strip_accents = v->get<bool>();
    }
    return normalizers::bert(json_bool_or(j, "clean_text", where, true),
                             json_bool_or(j, "handle_chinese_chars", where, true), strip_accents,
                             json_bool_or(j, "lowercase", where, true));
}

Normalizer precompiled_from_json(const Json& j, const std::string& where) {
    const Json* map = json_optional(j, "precompiled_charsmap");
    if (!map) return normalizers::sequence({});  // an empty map changes nothing
    if (!map->is_string()) json_fail(where, "\"precompiled_charsmap\" must be a base64 string");
    try {
        return normalizers::precompiled(base64_decode(map->get_ref<const std::string&>(), where));
    } catch (const base::Error& e) {
        json_fail(where, e.what());
    }
}

}  // namespace

Normalizer normalizer_from_json(const Json& j, const std::string& where) {
    static const ComponentTable<Normalizer> table{
        .kind = "normalizer",
        .sequence_key = "normalizers",
        .sequence_without_type = true,
        .place_errors = false,
        .read_part = normalizer_from_json,
        .sequence = normalizers::sequence,
        .factories = {
            {"NFC", [](const Json&, const std::string&) { return normalizers::nfc(); }},
            {"NFD", [](const Json&, const std::string&) { return normalizers::nfd(); }},
            {"NFKC", [](const Json&, const std::string&) { return normalizers::nfkc(); }},
            {"NFKD", [](const Json&, const std::string&) { return normalizers::nfkd(); }},
            {"Lowercase", [](const Json&, const std::string&) { return normalizers::lowercase(); }},
            {"StripAccents", [](const Json&, const std::string&) { return normalizers::strip_accents(); }},
            {"Strip",
             [](const Json& j, const std::string& where) {
                 return normalizers::strip(json_bool_or(j, "strip_left", where, true),
                                           json_bool_or(j, "strip_right", where, true));
             }},
            {"Replace",
             [](const Json& j, const std::string& where) {
                 return normalizers::replace(json_pattern(json_field(j, "pattern", where), where),
                                             json_string(j, "content", where));
             }},
            {"Prepend",
             [](const Json& j, const std::string& where) { return normalizers::prepend(json_string(j, "prepend", where)); }},
            {"BertNormalizer", bert_from_json},
            {"Precompiled", precompiled_from_json},
        }};
    return read_component(table, j, where);
}

}  // namespace detail

Normalizer::Normalizer(std::shared_ptr<const detail::NormalizerImpl> impl) : impl_(std::move(impl)) {}

std::string Normalizer::normalize(std::string_view text) const {
    if (!base::utf8::is_valid(text)) base::fail("text to normalize is not valid UTF-8");
    detail::NormalizedString n(text, 0);
    impl_->normalize(n);
    return n.get();
}

namespace normalizers {
using namespace detail;
Normalizer nfc() { return make<NormalFormNormalizer>(NormalForm::NFC); }
Normalizer nfd() { return make<NormalFormNormalizer>(NormalForm::NFD); }
Normalizer nfkc() { return make<NormalFormNormalizer>(NormalForm::NFKC); }
Normalizer nfkd() { return make<NormalFormNormalizer>(NormalForm::NFKD); }
Normalizer lowercase() { return make<LowercaseNormalizer>(); }
Normalizer strip(bool left, bool right) { return make<StripNormalizer>(left, right); }
Normalizer strip_accents() { return make<StripAccentsNormalizer>(); }
Normalizer replace(Pattern pattern, std::string content) {
    return make<ReplaceNormalizer>(std::move(pattern), std::move(content));
}
Normalizer prepend(std::string prefix) { return make<PrependNormalizer>(std::move(prefix)); }
Normalizer bert(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents, bool lowercase) {
    return make<BertNormalizer>(clean_text, handle_chinese_chars, strip_accents, lowercase);
}
Normalizer precompiled(std::string charsmap) { return make<PrecompiledNormalizer>(std::move(charsmap)); }
Normalizer sequence(std::vector<Normalizer> parts) { return make<SequenceNormalizer>(std::move(parts)); }
}  // namespace normalizers

}  // namespace tokenizers
