#include "platform/constraint/token_environment.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace constraint {

namespace {

constexpr char kSpecialMark = '\xFF';

std::vector<std::string> mark_special(VocabularyDescription& v) {
    for (const auto& [id, text] : v.special_tokens) {
        if (id >= v.tokens.size()) continue;
        std::string& bytes = v.tokens[id];
        if (!bytes.empty() && bytes[0] == kSpecialMark) continue;
        bytes = std::string(1, kSpecialMark) + text;
    }
    return std::move(v.tokens);
}

}  // namespace

TokenTrie::TokenTrie(const std::vector<std::string>& tokens) {
    std::vector<TokenId> order;
    order.reserve(tokens.size());
    for (TokenId id = 0; id < tokens.size(); ++id) {
        if (!tokens[id].empty()) order.push_back(id);
    }
    std::sort(order.begin(), order.end(), [&](TokenId a, TokenId b) {
        if (tokens[a] != tokens[b]) return tokens[a] < tokens[b];
        return a < b;
    });

    nodes_.reserve(order.size() * 3);
    nodes_.push_back({0, kNoToken});
    // path[d] is the node at depth d of the current token (path[0] the root).
    std::vector<std::uint32_t> path{0};
    std::string_view previous;
    auto close = [&](std::uint32_t node) {
        const std::uint32_t size = static_cast<std::uint32_t>(nodes_.size()) - node;
        if (size >= (1u << 24)) base::panic("token trie too large");
        nodes_[node].bits = (nodes_[node].bits & 0xFF) | (size << 8);
    };
    for (TokenId id : order) {
        std::string_view bytes = tokens[id];
        std::size_t common = 0;
        while (common < previous.size() && common < bytes.size() && previous[common] == bytes[common]) ++common;
        while (path.size() > common + 1) {
            close(path.back());
            path.pop_back();
        }
        for (std::size_t k = common; k < bytes.size(); ++k) {
            path.push_back(static_cast<std::uint32_t>(nodes_.size()));
            nodes_.push_back({static_cast<std::uint8_t>(bytes[k]), kNoToken});
        }
        Node& end = nodes_[path.back()];
        if (end.token == kNoToken) {
            end.token = id;
        } else {
            const std::uint32_t node = path.back();
            if (!(end.token & kMoreTokens)) {
                multi_.push_back({node, {end.token}});
                end.token |= kMoreTokens;
            }
            multi_.back().second.push_back(id);
        }
        max_depth_ = std::max(max_depth_, bytes.size());
        previous = bytes;
    }
    while (!path.empty()) {
        close(path.back());
        path.pop_back();
    }
}

std::span<const TokenId> TokenTrie::tokens_at(std::uint32_t node) const {
    auto it = std::lower_bound(multi_.begin(), multi_.end(), node,
                               [](const auto& entry, std::uint32_t n) { return entry.first < n; });
    if (it == multi_.end() || it->first != node) return {};
    return it->second;
}

std::optional<std::uint32_t> TokenTrie::find(std::string_view bytes) const {
    std::uint32_t node = 0;
    for (char c : bytes) {
        const std::uint8_t b = static_cast<std::uint8_t>(c);
        std::uint32_t child = node + 1;
        const std::uint32_t end = node + nodes_[node].subtree();
        while (child < end && nodes_[child].byte() != b) child += nodes_[child].subtree();
        if (child >= end) return std::nullopt;
        node = child;
    }
    return node;
}

TokenEnvironment::TokenEnvironment(VocabularyDescription v)
    : tokens_(mark_special(v)), eos_(std::move(v.eos_tokens)), trie_(tokens_) {
    for (const auto& [id, text] : v.special_tokens) {
        if (id < tokens_.size()) special_by_text_.push_back({text, id});
    }
    std::sort(special_by_text_.begin(), special_by_text_.end());
    for (TokenId id : eos_) {
        if (id >= tokens_.size()) {
            base::fail("end-of-sequence token {} is outside the vocabulary of {} tokens", id, tokens_.size());
        }
    }
}

std::shared_ptr<const TokenEnvironment> TokenEnvironment::create(VocabularyDescription vocabulary) {
    return std::make_shared<const TokenEnvironment>(std::move(vocabulary));
}

std::optional<std::string> TokenEnvironment::byte_level_token_bytes(std::string_view token) {
    // Inverse of the GPT-2 byte-to-character table: printable Latin-1 bytes stand
    // for themselves, the other 68 bytes for U+0100 onwards, in byte order.
    static const std::array<int, 324> table = [] {
        std::array<int, 324> t;
        t.fill(-1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            t[printable ? b : next++] = b;
        }
        return t;
    }();
    std::string out;
    std::size_t pos = 0;
    while (pos < token.size()) {
        auto cp = base::utf8::decode(token, pos);
        if (!cp || *cp >= table.size() || table[*cp] < 0) return std::nullopt;
        out.push_back(static_cast<char>(table[*cp]));
    }
    return out;
}

std::string TokenEnvironment::sentencepiece_token_bytes(std::string_view token) {
    if (token.size() == 6 && token.substr(0, 3) == "<0x" && token[5] == '>') {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = hex(token[3]), lo = hex(token[4]);
        if (hi >= 0 && lo >= 0) return std::string(1, static_cast<char>(hi * 16 + lo));
    }
    std::string out;
    constexpr std::string_view kSpace = "\xE2\x96\x81";  // U+2581
    for (std::size_t i = 0; i < token.size();) {
        if (token.substr(i, 3) == kSpace) {
            out.push_back(' ');
            i += 3;
        } else {
            out.push_back(token[i++]);
        }
    }
    return out;
}

std::string_view TokenEnvironment::token_bytes(TokenId id) const {
    if (id >= tokens_.size()) return {};
    return tokens_[id];
}

bool TokenEnvironment::is_special(TokenId id) const {
    return id < tokens_.size() && !tokens_[id].empty() && tokens_[id][0] == kSpecialMark &&
           tokens_[id].size() > 1;
}

std::optional<TokenId> TokenEnvironment::special_token(std::string_view text) const {
    auto it = std::lower_bound(special_by_text_.begin(), special_by_text_.end(), text,
                               [](const auto& entry, std::string_view t) { return entry.first < t; });
    if (it == special_by_text_.end() || it->first != text) return std::nullopt;
    return it->second;
}

std::optional<TokenId> TokenEnvironment::token_with_bytes(std::string_view bytes) const {
    auto node = trie_.find(bytes);
    if (!node || bytes.empty()) return std::nullopt;
    const std::uint32_t token = trie_.nodes()[*node].token;
    if (token == TokenTrie::kNoToken) return std::nullopt;
    if (token & TokenTrie::kMoreTokens) return trie_.tokens_at(*node).front();
    return token;
}

std::string TokenEnvironment::decode(std::span<const TokenId> ids, bool keep_special) const {
    std::string out;
    for (TokenId id : ids) {
        std::string_view bytes = token_bytes(id);
        if (is_special(id)) {
            if (keep_special) out.append(bytes.substr(1));
        } else {
            out.append(bytes);
        }
    }
    return out;
}

bool TokenEnvironment::has_extensions(std::string_view bytes) const {
    auto node = trie_.find(bytes);
    return node && trie_.nodes()[*node].subtree() > 1;
}

bool TokenEnvironment::token_has_extensions(TokenId id) const {
    return has_extensions(token_bytes(id));
}

bool TokenEnvironment::is_eos(TokenId id) const {
    return std::find(eos_.begin(), eos_.end(), id) != eos_.end();
}

}  // namespace constraint
