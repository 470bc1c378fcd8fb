// The JSON writer and the float forms of the writer and of messages.

#include "platform/json/writer.hpp"

#include "platform/base/error.hpp"
#include "platform/json/reader_impl.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace json {

namespace {

// The shortest digits of a float that read back to it, and the decimal
// exponent of the last digit: v = digits * 10^exp10.
struct Shortest {
    bool negative;
    char digits[32];
    int length;
    int exp10;
};

template <class F> Shortest shortest(F v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    Shortest out{};
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') out.digits[out.length++] = *p;
    }
    int e = 0;
    ++p;  // 'e'
    if (p < r.ptr && *p == '+') ++p;
    std::from_chars(p, r.ptr, e);
    out.exp10 = e - out.length + 1;
    return out;
}

// The writer's layout: plain notation for magnitudes from 10^small up to
// 10^large, exponent notation outside.
void writer_layout(std::string& out, const Shortest& s, int large, int small) {
    if (s.negative) out.push_back('-');
    const int length = s.length;
    const int k = s.exp10;
    const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
    const std::string_view digits(s.digits, static_cast<std::size_t>(length));
    if (k >= 0 && kk <= large) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= large) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > small && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
        out.append(buf, r.ptr);
    }
}

template <class F> void append_float(std::string& out, F v, int large, int small) {
    if (!std::isfinite(v)) {
        out += "null";
    } else if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
    } else {
        writer_layout(out, shortest(v), large, small);
    }
}

void append_escaped(std::string& out, std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace

std::string format_float(double v) {
    std::string out;
    append_float(out, v, 16, -5);
    return out;
}

std::string detail::message_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    const Shortest s = shortest(v);
    std::string out = s.negative ? "-" : "";
    const std::string_view digits(s.digits, static_cast<std::size_t>(s.length));
    const int kk = s.length + s.exp10;
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (kk >= s.length) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - s.length), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

// ---------------------------------------------------------------- Sink

void Sink::value(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: null(); return;
    case Value::Type::Bool: boolean(v.as_bool()); return;
    case Value::Type::Unsigned: u64(v.as_u64()); return;
    case Value::Type::Signed: i64(v.as_i64()); return;
    case Value::Type::Float: f64(v.as_f64()); return;
    case Value::Type::String: string(v.as_string()); return;
    case Value::Type::Array:
        begin_array();
        for (const Value& e : v.as_array()) value(e);
        end_array();
        return;
    case Value::Type::Object:
        begin_object();
        for (const auto& [k, e] : v.as_object()) {
            key(k);
            value(e);
        }
        end_object();
        return;
    }
}

void Sink::f32(float v) { f64(static_cast<double>(v)); }

// ---------------------------------------------------------------- Writer

Writer::Writer(std::string& out, WriteOptions options) : out_(out), indent_(options.indent) {}

void Writer::newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (open_.empty()) return;
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
    if (indent_ >= 0) newline(open_.size());
}

void Writer::null() {
    before_value();
    out_ += "null";
}
void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::f64(double v) {
    before_value();
    append_float(out_, v, 16, -5);
}
void Writer::f32(float v) {
    before_value();
    append_float(out_, v, 13, -6);
}
void Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
}
void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back(false);
}
void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    open_.push_back(false);
}
void Writer::close(char bracket) {
    if (open_.empty()) base::panic("JSON writer: closing bracket without an open one");
    const bool had = open_.back();
    open_.pop_back();
    if (had && indent_ >= 0) newline(open_.size());
    out_.push_back(bracket);
}
void Writer::end_array() { close(']'); }
void Writer::end_object() { close('}'); }
void Writer::key(std::string_view k) {
    if (open_.empty()) base::panic("JSON writer: key outside an object");
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
    if (indent_ >= 0) newline(open_.size());
    append_escaped(out_, k);
    out_ += indent_ >= 0 ? ": " : ":";
    after_key_ = true;
}

std::string write(const Value& v, WriteOptions options) {
    std::string out;
    Writer w(out, options);
    w.value(v);
    return out;
}

// ---------------------------------------------------------------- ValueBuilder

void ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        result_ = std::move(v);
        return;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
        top.as_array().push_back(std::move(v));
    } else {
        top.as_object().set(std::move(keys_.back()), std::move(v));
        keys_.pop_back();
    }
}

void ValueBuilder::null() { put(Value()); }
void ValueBuilder::boolean(bool b) { put(Value(b)); }
void ValueBuilder::u64(std::uint64_t v) { put(Value(static_cast<unsigned long long>(v))); }
void ValueBuilder::i64(std::int64_t v) { put(Value(static_cast<long long>(v))); }
void ValueBuilder::f64(double v) { put(Value::from_float(v)); }
void ValueBuilder::string(std::string_view s) { put(Value(std::string(s))); }
void ValueBuilder::begin_array() { stack_.emplace_back(Array()); }
void ValueBuilder::begin_object() { stack_.emplace_back(Object()); }
void ValueBuilder::end_array() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}
void ValueBuilder::end_object() { end_array(); }
void ValueBuilder::key(std::string_view k) { keys_.emplace_back(k); }
Value ValueBuilder::take() { return std::move(result_); }

}  // namespace json
