#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/tokenizers/internal/component_table.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

namespace tokenizers {

namespace detail {
namespace {

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t prev = 0, pos;
    while ((pos = text.find(from, prev)) != std::string_view::npos) {
        out.append(text.substr(prev, pos - prev));
        out.append(to);
        prev = pos + from.size();
    }
    out.append(text.substr(prev));
    return out;
}

class ByteLevelDecoder : public DecoderImpl {
public:
    ByteLevelDecoder(bool add_prefix_space, bool trim_offsets, bool use_regex)
        : add_prefix_space_(add_prefix_space), trim_offsets_(trim_offsets), use_regex_(use_regex) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (const auto& t : tokens) {
            std::size_t mark = bytes.size();
            bool all = true;
            std::size_t pos = 0;
            while (pos < t.size()) {
                int b = char_byte(next_char(t, pos));
                if (b < 0) {
                    all = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
            }
            // A token outside the byte alphabet (an added token) stays as it is.
            if (!all) {
                bytes.resize(mark);
                bytes += t;
            }
        }
        tokens.assign(1, base::utf8::to_valid_lossy(bytes));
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

class MetaspaceDecoder : public DecoderImpl {
public:
    MetaspaceDecoder(char32_t replacement, PrependScheme scheme, bool split)
        : replacement_(replacement), scheme_(scheme), split_(split) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            const std::string& t = tokens[i];
            std::size_t pos = 0;
            while (pos < t.size()) {
                char32_t c = next_char(t, pos);
                if (c == replacement_) {
                    // The first token loses the replacement that the pre-tokenizer put in front.
                    if (i == 0 && scheme_ != PrependScheme::Never) continue;
                    out.push_back(' ');
                } else {
                    append_utf8(out, c);
                }
            }
            tokens[i] = std::move(out);
        }
    }
    OJson to_json() const override {
        return OJson{{"type", "Metaspace"},
                     {"replacement", utf8(replacement_)},
                     {"prepend_scheme", prepend_scheme_name(scheme_)},
                     {"split", split_}};
    }

private:
    char32_t replacement_;
    PrependScheme scheme_;
    bool split_;
};

class WordPieceDecoder : public DecoderImpl {
public:
    WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            if (i != 0) {
                if (!prefix_.empty() && t.starts_with(prefix_)) t.erase(0, prefix_.size());
                else if (prefix_.empty() || !t.starts_with(prefix_)) t.insert(0, " ");
            }
            if (cleanup_) t = wordpiece_cleanup(std::move(t));
        }
    }
    OJson to_json() const override { return OJson{{"type", "WordPiece"}, {"prefix", prefix_}, {"cleanup", cleanup_}}; }

private:
    std::string prefix_;
    bool cleanup_;
};

class BpeDecoder : public DecoderImpl {
public:
    explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            tokens[i] = replace_text(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
        }
    }
    OJson to_json() const override { return OJson{{"type", "BPEDecoder"}, {"suffix", suffix_}}; }

private:
    std::string suffix_;
};

class ByteFallbackDecoder : public DecoderImpl {
public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string pending;
        auto flush = [&] {
            if (pending.empty()) return;
            if (base::utf8::is_valid(pending)) {
                out.push_back(pending);
            } else {
                for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
        };
        for (auto& t : tokens) {
            int byte = parse_byte(t);
            if (byte >= 0) {
                pending.push_back(static_cast<char>(byte));
                continue;
            }
            flush();
            out.push_back(std::move(t));
        }
        flush();
        tokens = std::move(out);
    }
    OJson to_json() const override { return OJson{{"type", "ByteFallback"}}; }

private:
    // "<0xAB>" gives 0xAB; anything else -1.
    static int parse_byte(const std::string& t) {
        if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = hex(t[3]), lo = hex(t[4]);
        if (hi < 0 || lo < 0) return -1;
        return hi * 16 + lo;
    }
};

class FuseDecoder : public DecoderImpl {
public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::string all;
        for (const auto& t : tokens) all += t;
        tokens.assign(1, std::move(all));
    }
    OJson to_json() const override { return OJson{{"type", "Fuse"}}; }
};

class StripDecoder : public DecoderImpl {
public:
    StripDecoder(char32_t content, std::size_t start, std::size_t stop) : content_(content), start_(start), stop_(stop) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) {
            std::u32string chars;
            std::size_t pos = 0;
            while (pos < t.size()) chars.push_back(next_char(t, pos));
            std::size_t begin = 0;
            while (begin < start_ && begin < chars.size() && chars[begin] == content_) ++begin;
            std::size_t end = chars.size();
            for (std::size_t i = 0; i < stop_ && end > begin && chars[end - 1] == content_; ++i) --end;
            std::string out;
            for (std::size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
            t = std::move(out);
        }
    }
    OJson to_json() const override {
        return OJson{{"type", "Strip"}, {"content", utf8(content_)}, {"start", start_}, {"stop", stop_}};
    }

private:
    char32_t content_;
    std::size_t start_, stop_;
};

class ReplaceDecoder : public DecoderImpl {
public:
    ReplaceDecoder(Pattern pattern, std::string content) : matcher_(pattern), content_(std::move(content)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) t = matcher_.replace_all(t, content_);
    }
    OJson to_json() const override {
        return OJson{{"type", "Replace"}, {"pattern", pattern_to_json(matcher_.pattern())}, {"content", content_}};
    }

private:
    Matcher matcher_;
    std::string content_;
};

class CtcDecoder : public DecoderImpl {
public:
    CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
        : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0 && tokens[i] == tokens[i - 1]) continue;
            std::string t = replace_text(tokens[i], pad_, "");
            if (cleanup_) t = replace_text(wordpiece_cleanup(std::move(t)), delimiter_, " ");
            if (!t.empty()) out.push_back(std::move(t));
        }
        tokens = std::move(out);
    }
    OJson to_json() const override {
        return OJson{{"type", "CTC"}, {"pad_token", pad_}, {"word_delimiter_token", delimiter_}, {"cleanup", cleanup_}};
    }

private:
    std::string pad_, delimiter_;
    bool cleanup_;
};

class SequenceDecoder final : public SequenceOf<Decoder, DecoderImpl> {
public:
    explicit SequenceDecoder(std::vector<Decoder> parts) : SequenceOf(std::move(parts), "decoders") {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        each([&](const DecoderImpl& p) { p.decode_chain(tokens); });
    }
};

template <typename T, typename... Args>
Decoder make(Args&&... args) {
    return make_component<Decoder, T>(std::forward<Args>(args)...);
}

Decoder metaspace_from_json(const Json& j, const std::string& where) {
    const MetaspaceSettings s = metaspace_settings_from_json(j, where);
    return decoders::metaspace(s.replacement, s.prepend_scheme, s.split);
}

}  // namespace

Decoder decoder_from_json(const Json& j, const std::string& where) {
    static const ComponentTable<Decoder> table{
        .kind = "decoder",
        .sequence_key = "decoders",
        .sequence_without_type = true,
        .place_errors = true,
        .read_part = decoder_from_json,
        .sequence = decoders::sequence,
        .factories = {
            {"ByteLevel",
             [](const Json& j, const std::string& where) {
                 return decoders::byte_level(json_bool_or(j, "add_prefix_space", where, true),
                                             json_bool_or(j, "trim_offsets", where, true),
                                             json_bool_or(j, "use_regex", where, true));
             }},
            {"Metaspace", metaspace_from_json},
            {"WordPiece",
             [](const Json& j, const std::string& where) {
                 return decoders::wordpiece(json_string_or(j, "prefix", where, "##"),
                                            json_bool_or(j, "cleanup", where, true));
             }},
            {"BPEDecoder",
             [](const Json& j, const std::string& where) { return decoders::bpe(json_string_or(j, "suffix", where, "</w>")); }},
            {"ByteFallback", [](const Json&, const std::string&) { return decoders::byte_fallback(); }},
            {"Fuse", [](const Json&, const std::string&) { return decoders::fuse(); }},
            {"Strip",
             [](const Json& j, const std::string& where) {
                 return decoders::strip(json_char(j, "content", where, U' '), json_uint_or(j, "start", where, 0),
                                        json_uint_or(j, "stop", where, 0));
             }},
            {"Replace",
             [](const Json& j, const std::string& where) {
                 return decoders::replace(json_pattern(json_field(j, "pattern", where), where),
                                          json_string(j, "content", where));
             }},
            {"CTC",
             [](const Json& j, const std::string& where) {
                 return decoders::ctc(json_string_or(j, "pad_token", where, "<pad>"),
                                      json_string_or(j, "word_delimiter_token", where, "|"),
                                      json_bool_or(j, "cleanup", where, true));
             }},
        }};
    return read_component(table, j, where);
}

}  // namespace detail

Decoder::Decoder(std::shared_ptr<const detail::DecoderImpl> impl) : impl_(std::move(impl)) {}

std::string Decoder::decode(std::vector<std::string> tokens) const {
    impl_->decode_chain(tokens);
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
}

namespace decoders {
using namespace detail;
Decoder byte_level(bool add_prefix_space, bool trim_offsets, bool use_regex) {
    return make<ByteLevelDecoder>(add_prefix_space, trim_offsets, use_regex);
}
Decoder metaspace(char32_t replacement, PrependScheme prepend_scheme, bool split) {
    return make<MetaspaceDecoder>(replacement, prepend_scheme, split);
}
Decoder wordpiece(std::string prefix, bool cleanup) { return make<WordPieceDecoder>(std::move(prefix), cleanup); }
Decoder bpe(std::string suffix) { return make<BpeDecoder>(std::move(suffix)); }
Decoder byte_fallback() { return make<ByteFallbackDecoder>(); }
Decoder fuse() { return make<FuseDecoder>(); }
Decoder strip(char32_t content, std::size_t start, std::size_t stop) { return make<StripDecoder>(content, start, stop); }
Decoder replace(Pattern pattern, std::string content) {
    return make<ReplaceDecoder>(std::move(pattern), std::move(content));
}
Decoder ctc(std::string pad_token, std::string word_delimiter_token, bool cleanup) {
    return make<CtcDecoder>(std::move(pad_token), std::move(word_delimiter_token), cleanup);
}
Decoder sequence(std::vector<Decoder> parts) { return make<SequenceDecoder>(std::move(parts)); }
}  // namespace decoders

}  // namespace tokenizers
