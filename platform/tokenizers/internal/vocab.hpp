#pragma once
// Vocabulary tables shared by the models: text to id with look-up by
// string_view, and id back to text.

#include "platform/tokenizers/components.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers::detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct StringEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using TokenMap = std::unordered_map<std::string, TokenId, StringHash, StringEqual>;

class VocabTable {
public:
    VocabTable() = default;
    // Later entries replace earlier ones with the same text.
    explicit VocabTable(const models::Vocab& entries);

    std::optional<TokenId> find(std::string_view token) const {
        auto it = map_.find(token);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* text(TokenId id) const;
    std::size_t size() const { return map_.size(); }
    const TokenMap& map() const { return map_; }
    // Entries in id order.
    std::vector<std::pair<const std::string*, TokenId>> by_id() const;

private:
    TokenMap map_;
    // Dense when the ids allow it, else a map.
    std::vector<const std::string*> dense_;
    std::unordered_map<TokenId, const std::string*> sparse_;
};

}  // namespace tokenizers::detail
