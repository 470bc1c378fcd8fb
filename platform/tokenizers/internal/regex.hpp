#pragma once
// Finding all matches of a literal text or a PCRE2 pattern.

#include "platform/tokenizers/components.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers::detail {

using Span = std::pair<std::size_t, std::size_t>;

class Matcher {
public:
    // Throws base::Error with the compiler's message for a bad expression.
    explicit Matcher(const Pattern& pattern);

    // Byte ranges of the successive non-overlapping matches in `text`.
    void find_all(std::string_view text, std::vector<Span>& out) const;
    // `text` with every match replaced by `content`.
    std::string replace_all(std::string_view text, std::string_view content) const;

    const Pattern& pattern() const { return pattern_; }

private:
    struct Compiled;
    Pattern pattern_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tokenizers::detail
