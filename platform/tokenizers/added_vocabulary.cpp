#include "platform/tokenizers/internal/added_vocabulary.hpp"

#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

#include <algorithm>

namespace tokenizers::detail {

void TokenTrie::clear() {
    nodes_.assign(1, Node{});
    std::fill(std::begin(first_byte_), std::end(first_byte_), false);
}

void TokenTrie::insert(std::string_view text, std::uint32_t value) {
    if (text.empty()) return;
    first_byte_[static_cast<unsigned char>(text[0])] = true;
    std::uint32_t node = 0;
    for (unsigned char c : text) {
        auto& children = nodes_[node].children;
        auto it = std::lower_bound(children.begin(), children.end(), c,
                                   [](const auto& e, unsigned char v) { return e.first < v; });
        if (it != children.end() && it->first == c) {
            node = it->second;
        } else {
            auto next = static_cast<std::uint32_t>(nodes_.size());
            children.insert(it, {c, next});
            nodes_.emplace_back();
            node = next;
        }
    }
    // The first text given for a content wins, as the search keeps the first pattern.
    if (nodes_[node].value < 0) nodes_[node].value = value;
}

void TokenTrie::find_all(std::string_view text, std::vector<Match>& out) const {
    out.clear();
    if (empty()) return;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!first_byte_[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        std::uint32_t node = 0;
        std::int64_t best_value = -1;
        std::size_t best_end = 0;
        for (std::size_t j = i; j < text.size(); ++j) {
            auto c = static_cast<unsigned char>(text[j]);
            const auto& children = nodes_[node].children;
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& e, unsigned char v) { return e.first < v; });
            if (it == children.end() || it->first != c) break;
            node = it->second;
            if (nodes_[node].value >= 0) {
                best_value = nodes_[node].value;
                best_end = j + 1;
            }
        }
        if (best_value >= 0) {
            out.push_back({i, best_end, static_cast<std::uint32_t>(best_value)});
            i = best_end;
        } else {
            ++i;
        }
    }
}

namespace {

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

}  // namespace

std::optional<TokenId> AddedVocabulary::token_to_id(std::string_view content) const {
    auto it = map_.find(content);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

const AddedToken* AddedVocabulary::token(TokenId id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
}

std::size_t AddedVocabulary::add_tokens(std::span<const AddedToken> tokens, const Model& model,
                                        const std::optional<Normalizer>& normalizer) {
    for (const auto& t : tokens) {
        if (t.special && !t.content.empty() && special_set_.insert(t.content).second) special_.push_back(t);
    }
    std::size_t ignored = 0;
    for (const auto& t : tokens) {
        auto known = map_.find(t.content);
        bool present = known != map_.end() && by_id_.count(known->second) &&
                       by_id_.at(known->second).content == t.content;
        if (t.content.empty() || present) {
            ++ignored;
            continue;
        }
        TokenId id;
        if (known != map_.end()) {
            id = known->second;
        } else if (auto in_model = model.token_to_id(t.content)) {
            id = *in_model;
        } else {
            // The next id after the model's vocabulary and the tokens added so far.
            auto model_size = static_cast<TokenId>(model.vocab_size());
            if (!max_id_) id = model_size;
            else id = (*max_id_ >= model_size || model_size == 0) ? *max_id_ + 1 : model_size;
        }
        map_.insert_or_assign(t.content, id);
        max_id_ = max_id_ ? std::max(*max_id_, id) : id;
        by_id_.insert_or_assign(id, t);
        if (!special_set_.count(t.content)) added_.push_back(t);
    }
    refresh(model, normalizer);
    return tokens.size() - ignored;
}

void AddedVocabulary::refresh(const Model& model, const std::optional<Normalizer>& normalizer) {
    raw_trie_.clear();
    normalized_trie_.clear();
    has_raw_ = has_normalized_ = false;
    auto add = [&](const AddedToken& t) {
        std::optional<TokenId> id = token_to_id(t.content);
        if (!id) id = model.token_to_id(t.content);
        if (!id) return;
        if (t.normalized) {
            std::string content = t.content;
            if (normalizer) {
                NormalizedString n(content, 0);
                normalizer->impl().normalize(n);
                content = n.get();
            }
            normalized_trie_.insert(content, *id);
            has_normalized_ = true;
        } else {
            raw_trie_.insert(t.content, *id);
            has_raw_ = true;
        }
    };
    for (const auto& t : special_) add(t);
    for (const auto& t : added_) add(t);
}

void AddedVocabulary::split_on(const TokenTrie& trie, NormalizedString&& text, std::vector<Split>& out) const {
    const std::string& s = text.get();
    std::vector<TokenTrie::Match> matches;
    trie.find_all(s, matches);
    if (matches.empty()) {
        out.push_back({std::move(text), std::nullopt});
        return;
    }
    std::size_t start_offset = 0;
    auto push_piece = [&](std::size_t a, std::size_t b, std::optional<TokenId> id) {
        if (a >= b) return;
        NormalizedString piece = text.slice(a, b);
        if (id) {
            std::vector<ModelToken> tokens{{*id, piece.get(), 0, piece.size()}};
            out.push_back({std::move(piece), std::move(tokens)});
        } else {
            out.push_back({std::move(piece), std::nullopt});
        }
    };
    for (const auto& m : matches) {
        std::size_t start = m.start, stop = m.end;
        if (start < start_offset) continue;  // swallowed by the previous token's right strip
        const AddedToken* tok = token(m.value);
        if (!tok) continue;
        if (tok->single_word) {
            bool start_space = true, stop_space = true;
            if (start > 0) {
                std::size_t p = start;
                start_space = !is_word_char(prev_char(s, p));
            }
            if (stop < s.size()) {
                std::size_t p = stop;
                stop_space = !is_word_char(next_char(s, p));
            }
            if (!start_space || !stop_space) continue;
        }
        if (tok->lstrip) {
            std::size_t p = start;
            while (p > start_offset) {
                std::size_t q = p;
                if (!is_whitespace(prev_char(s, q))) break;
                p = q;
            }
            start = p;
        }
        if (tok->rstrip) {
            std::size_t p = stop;
            while (p < s.size()) {
                std::size_t q = p;
                if (!is_whitespace(next_char(s, q))) break;
                p = q;
            }
            stop = p;
        }
        push_piece(start_offset, start, std::nullopt);
        push_piece(start, stop, m.value);
        start_offset = stop;
    }
    push_piece(start_offset, s.size(), std::nullopt);
}

PreTokenizedString AddedVocabulary::extract_and_normalize(std::string_view text,
                                                          const std::optional<Normalizer>& normalizer) const {
    PreTokenizedString p(NormalizedString(text, 0));
    if (has_raw_) {
        std::vector<Split> out;
        for (auto& split : p.splits) split_on(raw_trie_, std::move(split.normalized), out);
        p.splits = std::move(out);
    }
    std::vector<Split> out;
    out.reserve(p.splits.size());
    for (auto& split : p.splits) {
        if (split.tokens) {
            out.push_back(std::move(split));
            continue;
        }
        if (normalizer) normalizer->impl().normalize(split.normalized);
        if (has_normalized_) split_on(normalized_trie_, std::move(split.normalized), out);
        else out.push_back(std::move(split));
    }
    // Pieces the normalizer emptied are dropped.
    std::erase_if(out, [](const Split& s) { return !s.tokens && s.normalized.empty(); });
    p.splits = std::move(out);
    return p;
}

}  // namespace tokenizers::detail
