#pragma once
// Text that remembers, for every byte, the range of the original input it
// came from, and the list of pieces the pre-tokenizers cut it into.

#include "platform/tokenizers/components.hpp"
#include "platform/tokenizers/internal/regex.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

struct Align {
    std::uint32_t start;
    std::uint32_t end;
};

class NormalizedString {
public:
    NormalizedString() = default;
    // `text` taken from the input at byte `base`: each byte aligned to its character.
    NormalizedString(std::string_view text, std::size_t base);

    const std::string& get() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    const std::vector<Align>& alignments() const { return align_; }
    // The range of the input this piece covers.
    Align original() const { return original_; }
    // The input range of the normalized bytes [start, end).
    Align to_original(std::size_t start, std::size_t end) const;

    NormalizedString slice(std::size_t start, std::size_t end) const;
    void replace_all(std::string text, std::vector<Align> align);

    // Rewrites character by character: `f(c, out)` appends the replacement of
    // c (nothing removes it); every byte it appends is aligned with c.
    void map_chars(const std::function<void(char32_t, std::string&)>& f);
    // Puts `prefix` in front, aligned with the first character (nothing when empty).
    void prepend(std::string_view prefix);
    // Removes the white space at either end.
    void strip(bool left, bool right);

    std::vector<NormalizedString> split(const Matcher& matcher, SplitBehavior behavior, bool invert) const;
    // Splits on the characters for which `is_delimiter` holds.
    std::vector<NormalizedString> split_chars(const std::function<bool(char32_t)>& is_delimiter,
                                              SplitBehavior behavior) const;

private:
    std::vector<NormalizedString> split_spans(const std::vector<Span>& matches, SplitBehavior behavior,
                                              bool invert) const;
    std::string text_;
    std::vector<Align> align_;
    Align original_{0, 0};
};

struct Split {
    NormalizedString normalized;
    std::optional<std::vector<ModelToken>> tokens;
};

class PreTokenizedString {
public:
    explicit PreTokenizedString(NormalizedString whole) { splits.push_back({std::move(whole), std::nullopt}); }
    // Replaces every piece not yet tokenized by the pieces `f` makes of it.
    void split(const std::function<void(std::size_t, NormalizedString&&, std::vector<NormalizedString>&)>& f);
    void normalize(const std::function<void(NormalizedString&)>& f);

    std::vector<Split> splits;
};

}  // namespace tokenizers::detail
