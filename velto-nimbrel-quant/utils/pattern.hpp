#pragma once
// Regular expressions over layer and tensor names. Patterns may come from
// downloaded configuration files, so matching runs under fixed match and
// depth limits: a pattern that would backtrack without end fails instead.

#include <memory>
#include <string>
#include <string_view>

namespace velto_nimbrel_quant {

class Pattern {
public:
    // Compiles `pattern` (PCRE2 syntax, UTF-8); fails with the library's
    // message naming the pattern.
    explicit Pattern(std::string_view pattern);
    // A search anywhere in `text` (anchored only where the pattern anchors
    // itself). Fails when the limits are hit.
    bool search(std::string_view text) const;
    const std::string& source() const { return source_; }

private:
    struct Code;
    std::string source_;
    std::shared_ptr<const Code> code_;
};

// `text` with every character that has a meaning in a pattern escaped.
std::string escape_pattern(std::string_view text);

}  // namespace velto_nimbrel_quant
