#pragma once
// Inside the JSON library only: the lexer behind `json::Reader`.
//
// Positions follow one model. In text reading the position of an error raised
// for what was read is that of the last byte taken, and a syntax error points
// at the byte being looked at (the next one). In stream reading every byte
// taken from the source counts, the one looked at included, so both are the
// same there.

#include "platform/base/strings.hpp"
#include "platform/json/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json::detail {

// Bytes in chunks; 0 at the end. A failure throws `json::Error` without position.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(unsigned char* buf, std::size_t cap) = 0;
};

struct Position {
    std::uint64_t line;
    std::uint64_t column;
};

// A number as the lexer classified it.
struct Number {
    enum class Class : std::uint8_t { Unsigned, Negative, Float } cls;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// "integer `5`", "floating point `2.0`"
std::string describe(const Number& n);
// "null", "boolean `true`", "string \"x\"", "sequence", "map", ...
std::string describe(const Value& v);
// A string shown in a message: between double quotes, with escapes.
using base::debug_quote;
// A float shown in a message: shortest round trip, plain notation, ".0" on
// whole numbers.
std::string message_float(double v);

inline bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

constexpr int kDepthBudget = 128;

}  // namespace json::detail

namespace json {

struct Reader::Impl {
    explicit Impl(std::string_view text);
    explicit Impl(detail::ByteSource& source);

    // ---- bytes ----
    bool fill();
    // No byte is looked at past the end, so an error there stands where the
    // input ends, in stream reading as in text reading.
    int at_end() {
        peeked = false;
        return -1;
    }
    int peek_byte() {
        if (cur == end && !fill()) return at_end();
        peeked = true;
        return *cur;
    }
    void bump() {
        ++cur;
        peeked = false;
    }
    int next_byte() {
        if (cur == end && !fill()) return at_end();
        peeked = false;
        return *cur++;
    }
    int peek_space() {
        for (;;) {
            if (cur == end && !fill()) return at_end();
            const unsigned char c = *cur;
            if (detail::is_space(c)) {
                ++cur;
                continue;
            }
            peeked = true;
            return c;
        }
    }

    // ---- positions and errors ----
    detail::Position position_of(std::uint64_t offset) const;
    detail::Position position() const;       // the last byte read
    detail::Position peek_position() const;  // the byte looked at
    [[noreturn]] void fail(std::string message) const;    // at position()
    [[noreturn]] void syntax(std::string message) const;  // at peek_position()
    [[noreturn]] void invalid_type(std::string_view expectation);

    // ---- depth ----
    void enter() {
        if (--depth == 0) syntax("recursion limit exceeded");
    }
    void leave() { ++depth; }

    // ---- tokens ----
    void ident(const char* rest);
    // After the opening quote; a view of the decoded string, valid until the
    // next string is read.
    std::string_view string();
    void skip_string();
    // After a leading '-' was taken (positive false) or at the first digit.
    detail::Number number(bool positive);
    void skip_number();
    void escape();
    void unicode_escape();
    std::uint16_t hex4();

    // ---- structure ----
    bool next_element(bool& first);
    void end_array();
    // The next key (after its closing quote), or false at '}' (not taken).
    bool next_key(bool& first, std::string_view& key);
    void colon();
    void end_object();

    Value value();
    void skip_value();
    void finish();

    // ---- state ----
    const unsigned char* cur;
    const unsigned char* end;
    const unsigned char* begin;   // of the current chunk
    detail::ByteSource* source;   // null for text
    std::vector<unsigned char> chunk;
    std::uint64_t base = 0;             // offset of `begin` in the input
    std::uint64_t base_line = 1;        // line of `begin`
    std::uint64_t base_line_start = 0;  // offset where that line starts
    bool peeked = false;
    int depth = detail::kDepthBudget;
    std::string scratch;
    std::string digits;
    std::vector<unsigned char> frames;  // open brackets while skipping
    std::vector<bool> firsts;           // for the public walking calls
};

}  // namespace json
