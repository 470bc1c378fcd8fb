#include "platform/tokenizers/internal/normalized.hpp"

#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

namespace tokenizers::detail {

NormalizedString::NormalizedString(std::string_view text, std::size_t base) : text_(text) {
    if (base + text.size() > UINT32_MAX) base::fail("text too long to tokenize ({} bytes)", base + text.size());
    align_.resize(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t n = utf8_len(static_cast<unsigned char>(text[pos]));
        Align a{static_cast<std::uint32_t>(base + pos), static_cast<std::uint32_t>(base + pos + n)};
        for (std::size_t i = 0; i < n; ++i) align_[pos + i] = a;
        pos += n;
    }
    original_ = {static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(base + text.size())};
}

Align NormalizedString::to_original(std::size_t start, std::size_t end) const {
    if (start >= end || start >= align_.size()) {
        // An empty range sits where its neighbour starts or ends.
        if (start < align_.size()) return {align_[start].start, align_[start].start};
        if (!align_.empty()) return {align_.back().end, align_.back().end};
        return {original_.start, original_.start};
    }
    end = std::min(end, align_.size());
    return {align_[start].start, align_[end - 1].end};
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
    NormalizedString out;
    out.text_ = text_.substr(start, end - start);
    out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(start),
                      align_.begin() + static_cast<std::ptrdiff_t>(end));
    out.original_ = to_original(start, end);
    return out;
}

void NormalizedString::replace_all(std::string text, std::vector<Align> align) {
    text_ = std::move(text);
    align_ = std::move(align);
}

void NormalizedString::map_chars(const std::function<void(char32_t, std::string&)>& f) {
    std::string out;
    std::vector<Align> align;
    out.reserve(text_.size());
    align.reserve(text_.size());
    std::size_t pos = 0;
    while (pos < text_.size()) {
        Align a = align_[pos];
        char32_t c = next_char(text_, pos);
        std::size_t before = out.size();
        f(c, out);
        align.insert(align.end(), out.size() - before, a);
    }
    text_ = std::move(out);
    align_ = std::move(align);
}

void NormalizedString::prepend(std::string_view prefix) {
    if (text_.empty() || prefix.empty()) return;
    Align a = align_.front();
    text_.insert(0, prefix);
    align_.insert(align_.begin(), prefix.size(), a);
}

void NormalizedString::strip(bool left, bool right) {
    std::size_t start = 0, end = text_.size();
    if (left) {
        while (start < end) {
            std::size_t p = start;
            if (!is_whitespace(next_char(text_, p))) break;
            start = p;
        }
    }
    if (right) {
        while (end > start) {
            std::size_t p = end;
            if (!is_whitespace(prev_char(text_, p))) break;
            end = p;
        }
    }
    if (start == 0 && end == text_.size()) return;
    Align orig = original_;
    *this = slice(start, end);
    if (text_.empty()) original_ = {orig.start, orig.start};
}

std::vector<NormalizedString> NormalizedString::split(const Matcher& matcher, SplitBehavior behavior,
                                                      bool invert) const {
    std::vector<Span> matches;
    matcher.find_all(text_, matches);
    return split_spans(matches, behavior, invert);
}

std::vector<NormalizedString> NormalizedString::split_chars(const std::function<bool(char32_t)>& is_delimiter,
                                                            SplitBehavior behavior) const {
    std::vector<Span> matches;
    std::size_t pos = 0;
    while (pos < text_.size()) {
        std::size_t start = pos;
        char32_t c = next_char(text_, pos);
        if (is_delimiter(c)) matches.emplace_back(start, pos);
    }
    return split_spans(matches, behavior, false);
}

std::vector<NormalizedString> NormalizedString::split_spans(const std::vector<Span>& found, SplitBehavior behavior,
                                                            bool invert) const {
    struct Piece {
        std::size_t start, end;
        bool is_match;
    };
    // The whole text as alternating matched and unmatched pieces.
    std::vector<Piece> pieces;
    pieces.reserve(found.size() * 2 + 1);
    std::size_t prev = 0;
    for (auto [s, e] : found) {
        if (prev != s) pieces.push_back({prev, s, invert});
        pieces.push_back({s, e, !invert});
        prev = e;
    }
    if (prev != text_.size()) pieces.push_back({prev, text_.size(), invert});

    // (start, end, removed)
    std::vector<Piece> keep;
    keep.reserve(pieces.size());
    switch (behavior) {
        case SplitBehavior::Isolated:
            for (auto& p : pieces) keep.push_back({p.start, p.end, false});
            break;
        case SplitBehavior::Removed:
            keep = pieces;
            break;
        case SplitBehavior::Contiguous: {
            bool previous_match = false;
            for (auto& p : pieces) {
                if (p.is_match == previous_match && !keep.empty()) keep.back().end = p.end;
                else keep.push_back({p.start, p.end, false});
                previous_match = p.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithPrevious: {
            bool previous_match = false;
            for (auto& p : pieces) {
                if (p.is_match && !previous_match && !keep.empty()) keep.back().end = p.end;
                else keep.push_back({p.start, p.end, false});
                previous_match = p.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            bool previous_match = false;
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
                if (it->is_match && !previous_match && !keep.empty()) keep.back().start = it->start;
                else keep.push_back({it->start, it->end, false});
                previous_match = it->is_match;
            }
            std::reverse(keep.begin(), keep.end());
            break;
        }
    }
    std::vector<NormalizedString> out;
    out.reserve(keep.size());
    for (auto& p : keep) {
        if (p.is_match || p.start == p.end) continue;
        out.push_back(slice(p.start, p.end));
    }
    return out;
}

void PreTokenizedString::split(
    const std::function<void(std::size_t, NormalizedString&&, std::vector<NormalizedString>&)>& f) {
    std::vector<Split> out;
    out.reserve(splits.size());
    std::vector<NormalizedString> pieces;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        if (splits[i].tokens) {
            out.push_back(std::move(splits[i]));
            continue;
        }
        pieces.clear();
        f(i, std::move(splits[i].normalized), pieces);
        for (auto& p : pieces) {
            if (!p.empty()) out.push_back({std::move(p), std::nullopt});
        }
    }
    splits = std::move(out);
}

void PreTokenizedString::normalize(const std::function<void(NormalizedString&)>& f) {
    for (auto& s : splits) {
        if (!s.tokens) f(s.normalized);
    }
}

}  // namespace tokenizers::detail
