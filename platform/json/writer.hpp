#pragma once
// Writing JSON: compact by default (no blanks or line breaks), members in the
// order given, integers in decimal, floats in the shortest form that reads
// back to the same value with ".0" on whole numbers (215 as 215.0), a float
// that is not finite as null, and strings with the quote, the backslash and
// the control characters escaped (\b \f \n \r \t, others as \u00xx) and
// everything else as it is.

#include "platform/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// What a writer receives: one call per scalar, brackets around arrays and
// objects, `key` before each member's value.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void u64(std::uint64_t v) = 0;
    virtual void i64(std::int64_t v) = 0;
    virtual void f64(double v) = 0;
    // A 32-bit float; the text writer gives its own shortest form.
    virtual void f32(float v);
    virtual void string(std::string_view s) = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;
    // A whole value.
    void value(const Value& v);
};

struct WriteOptions {
    // Negative: compact. Otherwise every member and element on a line of its
    // own, indented by this many spaces per level, ": " after keys, and
    // empty arrays and objects as [] and {}.
    int indent = -1;
};

// JSON text appended to a string.
class Writer final : public Sink {
public:
    explicit Writer(std::string& out, WriteOptions options = {});
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t v) override;
    void i64(std::int64_t v) override;
    void f64(double v) override;
    void f32(float v) override;
    void string(std::string_view s) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;

private:
    void before_value();
    void close(char bracket);
    void newline(std::size_t level);

    std::string& out_;
    int indent_;
    // One entry per open bracket: whether it has members yet.
    std::vector<bool> open_;
    bool after_key_ = false;
};

// Builds a Value instead of text.
class ValueBuilder final : public Sink {
public:
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t v) override;
    void i64(std::int64_t v) override;
    void f64(double v) override;
    void string(std::string_view s) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    // The finished value.
    Value take();

private:
    void put(Value v);

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value result_;
};

std::string write(const Value& v, WriteOptions options = {});
// A string as one JSON string literal.
std::string quote(std::string_view s);
// The writer's form of a float: shortest round trip, ".0" on whole numbers,
// exponent form ("1e20", "1.5e-7") outside 1e-5 to 1e16; null when not finite.
std::string format_float(double v);

}  // namespace json
