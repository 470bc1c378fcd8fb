#include "velto-openai-harmony/tiktoken.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "velto-openai-harmony/errors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>

namespace velto_openai_harmony::tiktoken {

const std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

namespace {

constexpr Rank kMissing = std::numeric_limits<Rank>::max();

// A compiled pattern; matching from several threads is safe (one match block per call).
class Pattern {
public:
    explicit Pattern(std::string_view text) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP, &code,
                              &offset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            throw base::Error("regex parse error at " + std::to_string(offset) + ": " +
                              reinterpret_cast<const char*>(message));
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Every non-overlapping match in `text`, as (start, end).
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        // The matcher reads UTF-8 unchecked; refuse anything else here.
        if (!base::utf8::is_valid(text)) throw base::Error("the text to encode is not valid UTF-8");
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        std::size_t pos = 0;
        while (pos <= text.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                                       PCRE2_NO_UTF_CHECK, md, nullptr);
            if (rc < 0) break;  // no match, or the engine gave up: the rest is left unmatched
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const std::size_t start = ov[0], end = ov[1];
            if (end == start) {
                // An empty match cannot happen with these patterns; step over it.
                pos = end + std::max<std::size_t>(1, base::utf8::sequence_length(static_cast<unsigned char>(
                                                          end < text.size() ? text[end] : 0)));
                continue;
            }
            f(start, end);
            pos = end;
        }
        pcre2_match_data_free(md);
    }

private:
    pcre2_code* code_ = nullptr;
};

Rank rank_of(const std::unordered_map<std::string, Rank>& encoder, std::string_view bytes) {
    auto it = encoder.find(std::string(bytes));
    return it == encoder.end() ? kMissing : it->second;
}

Rank required_rank(const std::unordered_map<std::string, Rank>& encoder, std::string_view bytes) {
    auto it = encoder.find(std::string(bytes));
    if (it == encoder.end()) throw base::Error("no entry found for key");
    return it->second;
}

}  // namespace

struct CoreBPE::Data {
    std::unordered_map<std::string, Rank> encoder;
    std::unordered_map<std::string, Rank> special_encoder;
    std::unordered_map<Rank, std::string> decoder;
    std::unordered_map<Rank, std::string> special_decoder;
    std::unique_ptr<Pattern> pattern;
};

std::vector<Rank> encode_piece(std::string_view piece, const std::unordered_map<std::string, Rank>& encoder) {
    const std::size_t n = piece.size();
    if (n == 1) return {required_rank(encoder, piece)};
    std::vector<std::pair<std::size_t, Rank>> parts;
    parts.reserve(n + 1);
    std::pair<Rank, std::size_t> lowest{kMissing, 0};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Rank r = rank_of(encoder, piece.substr(i, 2));
        if (r < lowest.first) lowest = {r, i};
        parts.emplace_back(i, r);
    }
    parts.emplace_back(n - 1, kMissing);
    parts.emplace_back(n, kMissing);
    auto rank_at = [&](std::size_t k) -> Rank {
        if (k + 3 >= parts.size()) return kMissing;
        return rank_of(encoder, piece.substr(parts[k].first, parts[k + 3].first - parts[k].first));
    };
    while (lowest.first != kMissing) {
        const std::size_t i = lowest.second;
        if (i > 0) parts[i - 1].second = rank_at(i - 1);
        parts[i].second = rank_at(i);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        lowest = {kMissing, 0};
        for (std::size_t k = 0; k + 1 < parts.size(); ++k)
            if (parts[k].second < lowest.first) lowest = {parts[k].second, k};
    }
    std::vector<Rank> out;
    out.reserve(parts.size() - 1);
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
        out.push_back(required_rank(encoder, piece.substr(parts[k].first, parts[k + 1].first - parts[k].first)));
    return out;
}

CoreBPE CoreBPE::create(std::unordered_map<std::string, Rank> encoder,
                        std::unordered_map<std::string, Rank> special_encoder, std::string_view pattern) {
    auto d = std::make_shared<Data>();
    d->pattern = std::make_unique<Pattern>(pattern);
    d->decoder.reserve(encoder.size());
    for (const auto& [bytes, rank] : encoder) d->decoder.emplace(rank, bytes);
    if (d->decoder.size() != encoder.size())
        throw base::Error("Encoder and decoder must be of equal length; maybe you had duplicate token indices in your encoder?");
    for (const auto& [text, rank] : special_encoder) d->special_decoder.emplace(rank, text);
    d->encoder = std::move(encoder);
    d->special_encoder = std::move(special_encoder);
    CoreBPE bpe;
    bpe.data_ = std::move(d);
    return bpe;
}

std::vector<Rank> CoreBPE::encode_without_special(std::string_view text) const {
    std::vector<Rank> out;
    data_->pattern->for_each_match(text, [&](std::size_t s, std::size_t e) {
        const std::string_view piece = text.substr(s, e - s);
        const Rank r = rank_of(data_->encoder, piece);
        if (r != kMissing) out.push_back(r);
        else for (Rank x : encode_piece(piece, data_->encoder)) out.push_back(x);
    });
    return out;
}

std::pair<std::vector<Rank>, std::size_t> CoreBPE::encode_with_special(std::string_view text,
                                                                       const std::set<std::string_view>& allowed) const {
    std::vector<Rank> out;
    std::size_t last = 0;
    std::size_t start = 0;
    while (true) {
        // The next allowed special token: the earliest, the longest at one place.
        std::size_t found = std::string_view::npos;
        std::string_view token;
        for (std::string_view t : allowed) {
            if (!data_->special_encoder.contains(std::string(t))) continue;
            const std::size_t p = text.find(t, start);
            if (p == std::string_view::npos) continue;
            if (p < found || (p == found && t.size() > token.size())) {
                found = p;
                token = t;
            }
        }
        const std::string_view segment = text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
        data_->pattern->for_each_match(segment, [&](std::size_t s, std::size_t e) {
            const std::string_view piece = segment.substr(s, e - s);
            const Rank r = rank_of(data_->encoder, piece);
            if (r != kMissing) {
                out.push_back(r);
                last = 1;
            } else {
                const std::vector<Rank> ranks = encode_piece(piece, data_->encoder);
                out.insert(out.end(), ranks.begin(), ranks.end());
                last = ranks.size();
            }
        });
        if (found == std::string_view::npos) break;
        out.push_back(data_->special_encoder.at(std::string(token)));
        start = found + token.size();
        last = 0;
    }
    return {std::move(out), last};
}

std::set<std::string_view> CoreBPE::special_token_set() const {
    std::set<std::string_view> out;
    for (const auto& [text, rank] : data_->special_encoder) out.insert(text);
    return out;
}

std::string CoreBPE::decode_to_bytes(const std::vector<Rank>& ranks) const {
    std::string out;
    out.reserve(ranks.size() * 2);
    for (Rank r : ranks) {
        if (auto it = data_->decoder.find(r); it != data_->decoder.end()) out += it->second;
        else if (auto s = data_->special_decoder.find(r); s != data_->special_decoder.end()) out += s->second;
        else throw UnknownTokenError(r);
    }
    return out;
}

std::string CoreBPE::decode_to_string(const std::vector<Rank>& ranks) const {
    std::string bytes;
    try {
        bytes = decode_to_bytes(ranks);
    } catch (const UnknownTokenError& e) {
        throw DecodeError(std::string("Invalid token error: ") + e.what());
    }
    const std::size_t valid = base::utf8::valid_up_to(bytes);
    if (valid != bytes.size())
        throw DecodeError("Invalid utf-8 sequence: invalid utf-8 sequence of 1 bytes from index " + std::to_string(valid));
    return bytes;
}

std::optional<Rank> CoreBPE::encode_single_token(std::string_view bytes) const {
    if (auto it = data_->encoder.find(std::string(bytes)); it != data_->encoder.end()) return it->second;
    if (auto it = data_->special_encoder.find(std::string(bytes)); it != data_->special_encoder.end()) return it->second;
    return std::nullopt;
}

std::size_t CoreBPE::vocabulary_size() const { return data_->encoder.size() + data_->special_encoder.size(); }

}  // namespace velto_openai_harmony::tiktoken
