#pragma once
// The reading position over JSON text or a byte stream, as program-specific
// field readers see it. Most readers never touch it: they describe records and
// enumerations (record.hpp) and let the entries do the reading.
//
// Positions: an error raised by `fail` takes the position of the last byte
// read (in stream reading one byte further when the reader has looked at the
// next byte), an error of the syntax rules the position of the byte being
// looked at.

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace json {

template <class T> class Kind;
template <class T> Kind<T> kind();

namespace detail {
class KindBase;
class ByteSource;
}  // namespace detail

class Reader {
public:
    // Over text or bytes held in memory; string contents are checked to be
    // UTF-8 ("invalid unicode code point").
    explicit Reader(std::string_view input);
    // Over a byte stream read in chunks, with one byte of look-ahead counted
    // in positions.
    explicit Reader(detail::ByteSource& source);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // The next byte after whitespace, not taken; -1 at the end of the input.
    int peek();
    // One whole value into a tree; its arrays and objects use the nesting
    // budget and a repeated key keeps the later value at the first place.
    Value read_value();
    // One well-formed value, scanned and dropped; nesting is not limited.
    void skip_value();
    // A value read by a kind (a record, list, enumeration, ...).
    template <class T> void read(const Kind<T>& kind, T& out);
    template <class T> T read();

    // Object walking, with the reader's syntax rules. `begin_object` takes
    // `{` (anything else is the invalid-type error against `expectation`),
    // `next_key` gives the next decoded key and takes its colon, or nullopt at
    // the closing brace (not yet taken), `end_object` takes the brace. The key
    // stays valid until the next read.
    void begin_object(std::string_view expectation);
    std::optional<std::string_view> next_key();
    void end_object();
    // Array walking: `next_element` is true when an element follows (its
    // comma taken), false at the closing bracket, which `end_array` takes
    // (after a fixed count of elements, `end_array` gives "trailing
    // characters" or "trailing comma" for more).
    void begin_array(std::string_view expectation);
    bool next_element();
    void end_array();

    // Ends the read with `message` at the position of the last byte read.
    [[noreturn]] void fail(std::string_view message);
    // The invalid-type error for the value that stands here (read as far as
    // needed to describe it) against `expectation`.
    [[noreturn]] void fail_invalid_type(std::string_view expectation);
    // Gives an error raised without a position (a tree reader's) the
    // position of the last byte read.
    [[noreturn]] void rethrow_here(const Error& error);

    // After the top-level value only whitespace may follow.
    void finish();

    // Internal entry points of the kinds.
    void read_kind(const detail::KindBase& kind, void* out);
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Impl* impl_;
};

// A whole text (or byte buffer) as a value tree: the nesting budget of 128
// applies to the whole document, a repeated key keeps the later value at the
// place of the first, and only whitespace may follow.
Value parse(std::string_view input);
// The same from a byte stream read to its end, or from a file.
Value parse_stream(std::istream& in);
Value parse_file(const std::string& path);

}  // namespace json
