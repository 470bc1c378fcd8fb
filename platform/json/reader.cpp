// The lexer: whitespace, literals, numbers, strings, skipping, the value tree.

#include "platform/json/reader_impl.hpp"

#include "platform/base/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace json {

using detail::Number;
using detail::Position;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a decimal literal that from_chars found out of range is too small
// (it becomes zero) rather than too large.
bool underflows(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long long int_digits = 0;
    long long first_nonzero = -1;  // index among all significand digits
    long long count = 0;
    bool in_fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (c == 'e' || c == 'E') break;
        if (first_nonzero < 0 && c != '0') first_nonzero = count;
        ++count;
        if (!in_fraction) ++int_digits;
    }
    if (first_nonzero < 0) return true;
    long long exp = 0;
    if (i < text.size()) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        for (; i < text.size(); ++i) {
            if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // The value is about 10^(int_digits - 1 - first_nonzero + exp).
    return int_digits - 1 - first_nonzero + exp < 0;
}

}  // namespace

// ---------------------------------------------------------------- set-up

Reader::Impl::Impl(std::string_view text)
    : cur(reinterpret_cast<const unsigned char*>(text.data())),
      end(cur + text.size()),
      begin(cur),
      source(nullptr) {}

Reader::Impl::Impl(detail::ByteSource& src) : cur(nullptr), end(nullptr), begin(nullptr), source(&src) {
    chunk.resize(kChunk);
    cur = end = begin = chunk.data();
}

bool Reader::Impl::fill() {
    if (source == nullptr) return false;
    // Keep the line count of the bytes that leave the buffer.
    for (const unsigned char* p = begin; p < end; ++p) {
        if (*p == '\n') {
            ++base_line;
            base_line_start = base + static_cast<std::uint64_t>(p - begin) + 1;
        }
    }
    base += static_cast<std::uint64_t>(end - begin);
    const std::size_t n = source->read(chunk.data(), chunk.size());
    begin = cur = chunk.data();
    end = begin + n;
    return n > 0;
}

// ---------------------------------------------------------------- positions

Position Reader::Impl::position_of(std::uint64_t offset) const {
    std::uint64_t line = base_line;
    std::uint64_t line_start = base_line_start;
    const auto n = static_cast<std::size_t>(offset - base);
    for (std::size_t i = 0; i < n; ++i) {
        if (begin[i] == '\n') {
            ++line;
            line_start = base + i + 1;
        }
    }
    return {line, offset - line_start};
}

Position Reader::Impl::position() const {
    const std::uint64_t at = base + static_cast<std::uint64_t>(cur - begin);
    return position_of(source != nullptr && peeked ? at + 1 : at);
}

Position Reader::Impl::peek_position() const {
    if (source != nullptr) return position();
    const std::uint64_t at = static_cast<std::uint64_t>(cur - begin);
    const std::uint64_t size = static_cast<std::uint64_t>(end - begin);
    return position_of(at + 1 < size ? at + 1 : size);
}

void Reader::Impl::fail(std::string message) const {
    const Position p = position();
    throw Error(std::move(message), p.line, p.column);
}

void Reader::Impl::syntax(std::string message) const {
    const Position p = peek_position();
    throw Error(std::move(message), p.line, p.column);
}

void Reader::Impl::invalid_type(std::string_view expectation) {
    std::string found;
    switch (peek_space()) {
    case 'n':
        bump();
        ident("ull");
        found = "null";
        break;
    case 't':
        bump();
        ident("rue");
        found = "boolean `true`";
        break;
    case 'f':
        bump();
        ident("alse");
        found = "boolean `false`";
        break;
    case '-':
        bump();
        found = describe(number(false));
        break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        found = describe(number(true));
        break;
    case '"':
        bump();
        found = "string " + detail::debug_quote(string());
        break;
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        syntax("expected value");
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expectation));
}

// ---------------------------------------------------------------- literals

void Reader::Impl::ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        const int c = next_byte();
        if (c < 0) fail("EOF while parsing a value");
        if (c != static_cast<unsigned char>(*p)) fail("expected ident");
    }
}

// ---------------------------------------------------------------- numbers

Number Reader::Impl::number(bool positive) {
    digits.clear();
    if (!positive) digits.push_back('-');
    const int first = next_byte();
    if (first < 0) fail("EOF while parsing a value");
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        digits.push_back('0');
        if (is_digit(peek_byte())) syntax("invalid number");
    } else if (first >= '1' && first <= '9') {
        digits.push_back(static_cast<char>(first));
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            const int c = peek_byte();
            if (!is_digit(c)) break;
            const auto d = static_cast<std::uint64_t>(c - '0');
            bump();
            digits.push_back(static_cast<char>(c));
            if (!is_float) {
                if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    is_float = true;  // beyond 64 bits: a floating-point number
                } else {
                    significand = significand * 10 + d;
                }
            }
        }
    } else {
        fail("invalid number");
    }

    int c = peek_byte();
    if (c == '.') {
        is_float = true;
        bump();
        digits.push_back('.');
        bool any = false;
        while (is_digit(c = peek_byte())) {
            bump();
            digits.push_back(static_cast<char>(c));
            any = true;
        }
        if (!any) {
            if (c < 0) syntax("EOF while parsing a value");
            syntax("invalid number");
        }
    }
    if (c == 'e' || c == 'E') {
        is_float = true;
        bump();
        digits.push_back('e');
        c = peek_byte();
        if (c == '+' || c == '-') {
            bump();
            digits.push_back(static_cast<char>(c));
        }
        c = next_byte();
        if (c < 0) fail("EOF while parsing a value");
        if (!is_digit(c)) fail("invalid number");
        digits.push_back(static_cast<char>(c));
        while (is_digit(c = peek_byte())) {
            bump();
            digits.push_back(static_cast<char>(c));
        }
    }

    Number n{};
    if (!is_float) {
        if (positive) {
            n.cls = Number::Class::Unsigned;
            n.u = significand;
            return n;
        }
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            n.cls = Number::Class::Negative;
            n.i = static_cast<std::int64_t>(0 - significand);
            return n;
        }
        // -0 and integers below the signed range are floating-point numbers.
    }
    n.cls = Number::Class::Float;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        if (!underflows(digits)) fail("number out of range");
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc()) {
        fail("invalid number");
    } else if (std::isinf(value)) {
        fail("number out of range");
    }
    n.f = value;
    return n;
}

void Reader::Impl::skip_number() {
    const int first = next_byte();
    if (first == '0') {
        if (is_digit(peek_byte())) syntax("invalid number");
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek_byte())) bump();
    } else {
        fail("invalid number");
    }
    int c = peek_byte();
    if (c == '.') {
        bump();
        bool any = false;
        while (is_digit(c = peek_byte())) {
            bump();
            any = true;
        }
        if (!any) syntax("invalid number");
    }
    if (c == 'e' || c == 'E') {
        bump();
        c = peek_byte();
        if (c == '+' || c == '-') bump();
        if (!is_digit(next_byte())) fail("invalid number");
        while (is_digit(peek_byte())) bump();
    }
}

// ---------------------------------------------------------------- strings

std::uint16_t Reader::Impl::hex4() {
    unsigned char b[4];
    for (auto& x : b) {
        const int c = next_byte();
        if (c < 0) fail("EOF while parsing a string");
        x = static_cast<unsigned char>(c);
    }
    int v = 0;
    for (const unsigned char x : b) {
        const int h = hex_value(x);
        if (h < 0) fail("invalid escape");
        v = v * 16 + h;
    }
    return static_cast<std::uint16_t>(v);
}

void Reader::Impl::unicode_escape() {
    const std::uint16_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        base::utf8::append(scratch, n);
        return;
    }
    // A leading surrogate: its trailing one must follow as another \u escape.
    int c = peek_byte();
    if (c < 0) fail("EOF while parsing a string");
    bump();
    if (c != '\\') fail("unexpected end of hex escape");
    c = peek_byte();
    if (c < 0) fail("EOF while parsing a string");
    bump();
    if (c != 'u') fail("unexpected end of hex escape");
    const std::uint16_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00));
    base::utf8::append(scratch, cp);
}

void Reader::Impl::escape() {
    const int c = next_byte();
    switch (c) {
    case -1: fail("EOF while parsing a string");
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': unicode_escape(); break;
    default: fail("invalid escape");
    }
}

std::string_view Reader::Impl::string() {
    peeked = false;
    scratch.clear();
    bool copied = source != nullptr;  // stream chunks do not outlive the next read
    unsigned char high = 0;
    const unsigned char* start = cur;
    for (;;) {
        while (cur < end) {
            const unsigned char c = *cur;
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c;
            ++cur;
        }
        if (cur == end) {
            scratch.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(cur - start));
            copied = true;
            if (!fill()) fail("EOF while parsing a string");
            start = cur;
            continue;
        }
        const unsigned char c = *cur;
        if (c == '"') {
            std::string_view out;
            if (!copied) {
                out = std::string_view(reinterpret_cast<const char*>(start),
                                       static_cast<std::size_t>(cur - start));
            } else {
                scratch.append(reinterpret_cast<const char*>(start),
                               static_cast<std::size_t>(cur - start));
                out = scratch;
            }
            ++cur;
            if ((high & 0x80) != 0 && !base::utf8::is_valid(out)) fail("invalid unicode code point");
            return out;
        }
        if (c == '\\') {
            scratch.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(cur - start));
            copied = true;
            ++cur;
            escape();
            start = cur;
            continue;
        }
        ++cur;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

void Reader::Impl::skip_string() {
    peeked = false;
    for (;;) {
        while (cur < end) {
            const unsigned char c = *cur;
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++cur;
        }
        if (cur == end) {
            if (!fill()) fail("EOF while parsing a string");
            continue;
        }
        const unsigned char c = *cur++;
        if (c == '"') return;
        if (c == '\\') {
            switch (next_byte()) {
            case -1: fail("EOF while parsing a string");
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': hex4(); break;
            default: fail("invalid escape");
            }
            continue;
        }
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// ---------------------------------------------------------------- structure

bool Reader::Impl::next_element(bool& first) {
    int c = peek_space();
    if (c == ']') return false;
    if (c == ',' && !first) {
        bump();
        c = peek_space();
        if (c == ']') syntax("trailing comma");
        if (c < 0) syntax("EOF while parsing a value");
        return true;
    }
    if (c < 0) syntax("EOF while parsing a list");
    if (!first) syntax("expected `,` or `]`");
    first = false;
    return true;
}

void Reader::Impl::end_array() {
    const int c = peek_space();
    if (c == ']') {
        bump();
        return;
    }
    if (c == ',') {
        bump();
        if (peek_space() == ']') syntax("trailing comma");
        syntax("trailing characters");
    }
    if (c < 0) syntax("EOF while parsing a list");
    syntax("trailing characters");
}

bool Reader::Impl::next_key(bool& first, std::string_view& key) {
    int c = peek_space();
    if (c == '}') return false;
    if (c == ',' && !first) {
        bump();
        c = peek_space();
    } else if (c < 0) {
        syntax("EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        syntax("expected `,` or `}`");
    }
    if (c == '"') {
        bump();
        key = string();
        return true;
    }
    if (c == '}') syntax("trailing comma");
    if (c < 0) syntax("EOF while parsing a value");
    syntax("key must be a string");
}

void Reader::Impl::colon() {
    const int c = peek_space();
    if (c == ':') {
        bump();
        return;
    }
    if (c < 0) syntax("EOF while parsing an object");
    syntax("expected `:`");
}

void Reader::Impl::end_object() {
    const int c = peek_space();
    if (c == '}') {
        bump();
        return;
    }
    if (c == ',') syntax("trailing comma");
    if (c < 0) syntax("EOF while parsing an object");
    syntax("trailing characters");
}

Value Reader::Impl::value() {
    switch (peek_space()) {
    case -1: syntax("EOF while parsing a value");
    case 'n': bump(); ident("ull"); return Value();
    case 't': bump(); ident("rue"); return Value(true);
    case 'f': bump(); ident("alse"); return Value(false);
    case '-': {
        bump();
        const Number n = number(false);
        return n.cls == Number::Class::Negative ? Value(static_cast<long long>(n.i))
                                                : Value::from_float(n.f);
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        const Number n = number(true);
        return n.cls == Number::Class::Unsigned ? Value(static_cast<unsigned long long>(n.u))
                                                : Value::from_float(n.f);
    }
    case '"': bump(); return Value(std::string(string()));
    case '[': {
        enter();
        bump();
        Array items;
        bool first = true;
        while (next_element(first)) items.push_back(value());
        leave();
        end_array();
        return Value(std::move(items));
    }
    case '{': {
        enter();
        bump();
        Object members;
        bool first = true;
        std::string_view key;
        while (next_key(first, key)) {
            std::string k(key);
            colon();
            members.set(std::move(k), value());
        }
        leave();
        end_object();
        return Value(std::move(members));
    }
    default: syntax("expected value");
    }
}

void Reader::Impl::skip_value() {
    // Iterative: a skipped value may nest to any depth.
    frames.clear();
    int enclosing = 0;
    for (;;) {
        int frame = 0;
        switch (peek_space()) {
        case -1: syntax("EOF while parsing a value");
        case 'n': bump(); ident("ull"); break;
        case 't': bump(); ident("rue"); break;
        case 'f': bump(); ident("alse"); break;
        case '-': bump(); skip_number(); break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': skip_number(); break;
        case '"': bump(); skip_string(); break;
        case '[': case '{':
            if (enclosing != 0) frames.push_back(static_cast<unsigned char>(enclosing));
            enclosing = 0;
            frame = *cur;
            bump();
            break;
        default: syntax("expected value");
        }

        bool accept_comma;
        if (frame != 0) {
            accept_comma = false;
        } else if (enclosing != 0) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!frames.empty()) {
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        } else {
            return;
        }

        for (;;) {
            const int c = peek_space();
            if (c == ',' && accept_comma) {
                bump();
                break;
            }
            const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c < 0) syntax(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (accept_comma) syntax(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            bump();
            if (frames.empty()) return;
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }

        if (frame == '{') {
            const int c = peek_space();
            if (c == '"') {
                bump();
            } else if (c < 0) {
                syntax("EOF while parsing an object");
            } else {
                syntax("key must be a string");
            }
            skip_string();
            const int d = peek_space();
            if (d == ':') {
                bump();
            } else if (d < 0) {
                syntax("EOF while parsing an object");
            } else {
                syntax("expected `:`");
            }
        }
        enclosing = frame;
    }
}

void Reader::Impl::finish() {
    if (peek_space() >= 0) syntax("trailing characters");
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::string_view input) : impl_(new Impl(input)) {}
Reader::Reader(detail::ByteSource& source) : impl_(new Impl(source)) {}
Reader::~Reader() { delete impl_; }

int Reader::peek() { return impl_->peek_space(); }
Value Reader::read_value() { return impl_->value(); }
void Reader::skip_value() { impl_->skip_value(); }

void Reader::begin_object(std::string_view expectation) {
    const int c = impl_->peek_space();
    if (c < 0) impl_->syntax("EOF while parsing a value");
    if (c != '{') impl_->invalid_type(expectation);
    impl_->enter();
    impl_->bump();
    impl_->firsts.push_back(true);
}

std::optional<std::string_view> Reader::next_key() {
    bool first = impl_->firsts.back();
    std::string_view key;
    const bool more = impl_->next_key(first, key);
    impl_->firsts.back() = first;
    if (!more) return std::nullopt;
    // Taking the colon reads no string, so the key stays valid.
    impl_->colon();
    return key;
}

void Reader::end_object() {
    impl_->firsts.pop_back();
    impl_->leave();
    impl_->end_object();
}

void Reader::begin_array(std::string_view expectation) {
    const int c = impl_->peek_space();
    if (c < 0) impl_->syntax("EOF while parsing a value");
    if (c != '[') impl_->invalid_type(expectation);
    impl_->enter();
    impl_->bump();
    impl_->firsts.push_back(true);
}

bool Reader::next_element() {
    bool first = impl_->firsts.back();
    const bool more = impl_->next_element(first);
    impl_->firsts.back() = first;
    return more;
}

void Reader::end_array() {
    impl_->firsts.pop_back();
    impl_->leave();
    impl_->end_array();
}

void Reader::fail(std::string_view message) { impl_->fail(std::string(message)); }
void Reader::fail_invalid_type(std::string_view expectation) { impl_->invalid_type(expectation); }
void Reader::rethrow_here(const Error& error) {
    if (error.has_position()) throw error;
    impl_->fail(error.message());
}
void Reader::finish() { impl_->finish(); }

}  // namespace json
