#pragma once
// Byte-level regular expressions as hash-consed terms with Brzozowski
// derivatives. A lexer state is a set of such terms; the derivative of a term by
// a byte is the term for what may follow, so a lazily built DFA is just a cache
// of derivatives. Intersection and complement come for free, which the JSON
// schema compiler uses for key exclusion, number bounds and pattern lengths.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace constraint::detail {

using ExprId = std::uint32_t;
inline constexpr ExprId kNothing = 0;  // matches no string
inline constexpr ExprId kEpsilon = 1;  // matches the empty string only
inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFFu;

struct ByteSet {
    std::array<std::uint64_t, 4> words{};

    bool has(std::uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
    void add(std::uint8_t b) { words[b >> 6] |= std::uint64_t{1} << (b & 63); }
    void add_range(std::uint8_t lo, std::uint8_t hi) {
        for (unsigned b = lo; b <= hi; ++b) add(static_cast<std::uint8_t>(b));
    }
    bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
    bool full() const {
        return (words[0] & words[1] & words[2] & words[3]) == ~std::uint64_t{0};
    }
    bool operator==(const ByteSet&) const = default;
};

class ExprBuilder {
public:
    enum class Kind : std::uint8_t { Nothing, Epsilon, Bytes, Concat, Or, And, Not, Repeat };

    ExprBuilder();

    ExprId bytes(const ByteSet& set);
    ExprId byte(std::uint8_t b);
    ExprId literal(std::string_view bytes);
    ExprId any_byte_string();  // every byte string, the complement of nothing
    ExprId concat(ExprId a, ExprId b);
    ExprId concat(std::span<const ExprId> parts);
    ExprId alt(std::vector<ExprId> parts);
    ExprId both(std::vector<ExprId> parts);  // intersection
    ExprId negate(ExprId a);                 // complement over all byte strings
    ExprId repeat(ExprId a, std::uint32_t min, std::uint32_t max);
    ExprId optional(ExprId a) { return alt({a, kEpsilon}); }

    bool nullable(ExprId e) const { return nodes_[e].nullable; }
    // Whether the term contains an intersection or a complement, so that a term
    // other than `kNothing` may still match nothing.
    bool has_boolean(ExprId e) const { return nodes_[e].boolean; }
    ExprId derivative(ExprId e, std::uint8_t b);

    // Whether the term matches at least one string. Terms without intersection or
    // complement are non-empty unless `kNothing`; the others are explored through
    // derivatives by the given bytes (one per byte class), spending `fuel`.
    // Returns false for empty terms; throws when the fuel runs out.
    bool nonempty(ExprId e, std::span<const std::uint8_t> class_bytes, std::size_t& fuel);

    std::size_t size() const { return nodes_.size(); }
    const std::vector<ByteSet>& byte_sets() const { return byte_sets_; }

    // Whether `text` is matched (by derivatives; used by tests and checks).
    bool matches(ExprId e, std::string_view text);

    // The single byte string a term matches, when it is a plain literal.
    bool as_literal(ExprId e, std::string& out) const;

private:
    struct Node {
        Kind kind;
        bool nullable;
        bool boolean;
        std::uint32_t a = 0, b = 0, c = 0;  // fields by kind, see intern()
    };

    ExprId intern(Node node, std::span<const ExprId> list = {});
    std::span<const ExprId> list(const Node& n) const {
        return {lists_.data() + n.a, n.b};
    }
    ExprId derive_uncached(ExprId e, std::uint8_t b);

    std::vector<Node> nodes_;
    std::vector<ExprId> lists_;
    std::vector<ByteSet> byte_sets_;
    std::unordered_map<std::string, ExprId> index_;
    std::unordered_map<std::uint64_t, ExprId> derivatives_;
    std::unordered_map<ExprId, bool> nonempty_;
    ExprId any_ = kNothing;
};

// Alternatives of byte sequences covering the code points [lo, hi] in UTF-8
// (surrogates excluded).
ExprId utf8_range(ExprBuilder& b, char32_t lo, char32_t hi);

}  // namespace constraint::detail
