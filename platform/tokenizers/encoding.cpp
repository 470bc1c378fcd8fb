#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/encoding_ops.hpp"

#include <algorithm>

namespace tokenizers::detail {

namespace {

template <typename T>
void append(std::vector<T>& a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

void append_fields(Encoding& self, const Encoding& other) {
    append(self.ids, other.ids);
    append(self.type_ids, other.type_ids);
    append(self.tokens, other.tokens);
    append(self.offsets, other.offsets);
    append(self.word_ids, other.word_ids);
    append(self.sequence_ids, other.sequence_ids);
    append(self.special_tokens_mask, other.special_tokens_mask);
    append(self.attention_mask, other.attention_mask);
}

Encoding slice(const Encoding& e, std::size_t start, std::size_t end) {
    auto sub = [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return V(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end));
    };
    Encoding out;
    out.ids = sub(e.ids);
    out.type_ids = sub(e.type_ids);
    out.tokens = sub(e.tokens);
    out.offsets = sub(e.offsets);
    out.word_ids = sub(e.word_ids);
    out.sequence_ids = sub(e.sequence_ids);
    out.special_tokens_mask = sub(e.special_tokens_mask);
    out.attention_mask = sub(e.attention_mask);
    return out;
}

}  // namespace

void merge_into(Encoding& self, const Encoding& other) {
    std::vector<Encoding> overflowing;
    for (const auto& mine : self.overflowing) {
        Encoding n = mine;
        merge_into(n, other);
        overflowing.push_back(std::move(n));
        for (const auto& theirs : other.overflowing) {
            Encoding m = mine;
            merge_into(m, theirs);
            overflowing.push_back(std::move(m));
        }
    }
    for (const auto& theirs : other.overflowing) {
        Encoding n = self;
        n.overflowing.clear();
        merge_into(n, theirs);
        overflowing.push_back(std::move(n));
    }
    append_fields(self, other);
    self.overflowing = std::move(overflowing);
}

Encoding merge_all(std::vector<Encoding> encodings) {
    if (encodings.empty()) return {};
    if (encodings.size() == 1) return std::move(encodings.front());
    Encoding out = std::move(encodings.front());
    for (std::size_t i = 1; i < encodings.size(); ++i) merge_into(out, encodings[i]);
    return out;
}

Encoding special_encoding(const std::vector<TokenId>& ids, const std::vector<std::string>& tokens,
                          std::uint32_t type_id) {
    Encoding e;
    std::size_t n = ids.size();
    e.ids = ids;
    e.tokens = tokens;
    e.tokens.resize(n);
    e.type_ids.assign(n, type_id);
    e.offsets.assign(n, Offsets{0, 0});
    e.word_ids.assign(n, std::nullopt);
    e.sequence_ids.assign(n, std::nullopt);
    e.special_tokens_mask.assign(n, 1);
    e.attention_mask.assign(n, 1);
    return e;
}

void set_sequence_id(Encoding& e, std::uint32_t sequence_id) { e.sequence_ids.assign(e.size(), sequence_id); }

void set_type_ids(Encoding& e, std::uint32_t type_id) { e.type_ids.assign(e.size(), type_id); }

void truncate_encoding(Encoding& e, std::size_t max_length, std::size_t stride, TruncationDirection direction) {
    std::size_t len = e.size();
    if (max_length >= len) return;
    if (max_length == 0) {
        Encoding whole = std::move(e);
        e = Encoding();
        e.overflowing.push_back(std::move(whole));
        return;
    }
    if (stride >= max_length) base::fail("truncation stride {} must be below the length {}", stride, max_length);
    std::size_t step = max_length - stride;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    if (direction == TruncationDirection::Right) {
        for (std::size_t start = 0; start < len; start += step) {
            std::size_t stop = std::min(start + max_length, len);
            parts.emplace_back(start, stop);
            if (stop == len) break;
        }
    } else {
        for (std::size_t stop = len;; stop -= std::min(step, stop)) {
            std::size_t start = stop >= max_length ? stop - max_length : 0;
            parts.emplace_back(start, stop);
            if (start == 0) break;
        }
    }
    Encoding main = slice(e, parts[0].first, parts[0].second);
    for (std::size_t i = 1; i < parts.size(); ++i) main.overflowing.push_back(slice(e, parts[i].first, parts[i].second));
    e = std::move(main);
}

void truncate_encodings(Encoding& first, Encoding* second, const TruncationParams& params) {
    std::size_t max = params.max_length;
    if (max == 0) {
        truncate_encoding(first, 0, params.stride, params.direction);
        if (second) truncate_encoding(*second, 0, params.stride, params.direction);
        return;
    }
    std::size_t total = first.size() + (second ? second->size() : 0);
    if (total <= max) return;
    std::size_t to_remove = total - max;
    switch (params.strategy) {
        case TruncationStrategy::LongestFirst: {
            if (!second) {
                truncate_encoding(first, total - to_remove, params.stride, params.direction);
                return;
            }
            std::size_t n1 = first.size(), n2 = second->size();
            bool swap = n1 > n2;
            if (swap) std::swap(n1, n2);
            if (n1 > max) n2 = n1;
            else n2 = std::max(n1, max - n1);
            if (n1 + n2 > max) {
                n1 = max / 2;
                n2 = n1 + max % 2;
            }
            if (swap) std::swap(n1, n2);
            truncate_encoding(first, n1, params.stride, params.direction);
            truncate_encoding(*second, n2, params.stride, params.direction);
            return;
        }
        case TruncationStrategy::OnlyFirst:
        case TruncationStrategy::OnlySecond: {
            Encoding* target = params.strategy == TruncationStrategy::OnlyFirst ? &first : second;
            if (!target) base::fail("truncation only_second needs a second sequence");
            if (target->size() <= to_remove) {
                base::fail("sequence to truncate is too short ({} tokens) to respect max_length {}", target->size(), max);
            }
            truncate_encoding(*target, target->size() - to_remove, params.stride, params.direction);
            return;
        }
    }
}

void pad_encoding(Encoding& e, std::size_t length, const PaddingParams& params) {
    for (auto& o : e.overflowing) pad_encoding(o, length, params);
    if (e.size() >= length) return;
    std::size_t n = length - e.size();
    auto pad = [&](auto& v, auto value) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if (params.direction == PaddingDirection::Right) v.insert(v.end(), n, T(value));
        else v.insert(v.begin(), n, T(value));
    };
    pad(e.ids, params.pad_id);
    pad(e.type_ids, params.pad_type_id);
    pad(e.tokens, params.pad_token);
    pad(e.offsets, Offsets{0, 0});
    pad(e.word_ids, std::optional<std::uint32_t>());
    pad(e.sequence_ids, std::optional<std::uint32_t>());
    pad(e.special_tokens_mask, 1u);
    pad(e.attention_mask, 0u);
}

}  // namespace tokenizers::detail
