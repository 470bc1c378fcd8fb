#include "platform/jinja/value.hpp"

#include "platform/base/error.hpp"
#include "platform/jinja/src/heap.hpp"
#include "platform/jinja/src/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace jinja {

using detail::DictHeap;
using detail::Heap;
using detail::ListHeap;
using detail::StringHeap;

namespace detail {

void fail(ErrorKind kind, std::string detail) { throw Error(kind, std::move(detail)); }

Value Object::get_attr(std::string_view) const { return Value(); }
bool Object::set_attr(std::string_view, Value) { return false; }
Value Object::call(Renderer&, const Arguments&) {
    fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name()));
}
void Object::repr(std::string& out, int) const { out += fmt::format("<{} object>", type_name()); }

Value FunctionObject::call(Renderer&, const Arguments& args) { return fn_(args); }
void FunctionObject::repr(std::string& out, int) const { out += fmt::format("<function {}>", name_); }

std::uint32_t nesting_of(const Value& v) {
    if (v.is_list()) return static_cast<const ListHeap*>(v.heap())->depth;
    if (v.is_dict()) return static_cast<const DictHeap*>(v.heap())->depth;
    return 0;
}

std::string_view type_name(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined: return "Undefined";
        case Value::Kind::None: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Integer: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::String: return "str";
        case Value::Kind::List: return v.is_tuple() ? "tuple" : "list";
        case Value::Kind::Dict: return "dict";
        case Value::Kind::Callable:
        case Value::Kind::Object: return v.object()->type_name();
    }
    return "value";
}

void append_float(std::string& out, double f) {
    if (std::isnan(f)) {
        out += "nan";
        return;
    }
    if (std::isinf(f)) {
        out += f < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits that read back as `f`, laid out as Python's repr does.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int point = exponent + 1;
    auto n = static_cast<int>(digits.size());
    if (negative) out.push_back('-');
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    int shown = point - 1;
    out += fmt::format("e{}{:02d}", shown < 0 ? '-' : '+', shown < 0 ? -shown : shown);
}

void append_repr(std::string& out, const Value& v, int depth) {
    if (depth > static_cast<int>(kMaxNesting)) fail(ErrorKind::LimitExceeded, "value nested too deeply to print");
    switch (v.kind()) {
        case Value::Kind::Undefined: out += "Undefined"; return;
        case Value::Kind::String: text::append_repr(out, v.as_string()); return;
        case Value::Kind::List: {
            bool tuple = v.is_tuple();
            out.push_back(tuple ? '(' : '[');
            auto items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ", ";
                append_repr(out, items[i], depth + 1);
            }
            if (tuple && items.size() == 1) out.push_back(',');
            out.push_back(tuple ? ')' : ']');
            return;
        }
        case Value::Kind::Dict: {
            out.push_back('{');
            bool first = true;
            for (const auto& entry : v.entries()) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, entry.key, depth + 1);
                out += ": ";
                append_repr(out, entry.value, depth + 1);
            }
            out.push_back('}');
            return;
        }
        case Value::Kind::Callable:
        case Value::Kind::Object: v.object()->repr(out, depth + 1); return;
        default: v.append_str(out); return;
    }
}

namespace {

int number_compare(const Value& a, const Value& b) {
    if (!a.is_float() && !b.is_float()) {
        std::int64_t x = a.as_integer(), y = b.as_integer();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.as_float(), y = b.as_float();
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int compare(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return number_compare(a, b);
    if (a.is_string() && b.is_string()) {
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        auto x = a.items(), y = b.items();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (x[i] == y[i]) continue;
            return compare(x[i], y[i]);
        }
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    if (a.is_undefined() || b.is_undefined()) {
        fail(ErrorKind::Undefined, "an undefined value cannot be compared");
    }
    fail(ErrorKind::InvalidOperation,
         fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

}  // namespace detail

// --- construction -----------------------------------------------------------

Value::Value(std::string text) : Value(Kind::String, 0, new StringHeap(std::move(text))) {}
Value::Value(std::string_view text) : Value(Kind::String, 0, new StringHeap(std::string(text))) {}

Value Value::none() noexcept {
    Value v;
    v.kind_ = Kind::None;
    return v;
}

Value Value::safe_string(std::string text) { return Value(Kind::String, kSafeFlag, new StringHeap(std::move(text))); }

Value Value::list(std::vector<Value> items) {
    auto* heap = new ListHeap();
    Value v(Kind::List, 0, heap);
    for (auto& item : items) v.push_back(std::move(item));
    return v;
}

Value Value::tuple(std::vector<Value> items) {
    Value v = list(std::move(items));
    v.flags_ = kTupleFlag;
    return v;
}

Value Value::dict() { return Value(Kind::Dict, 0, new DictHeap()); }

Value Value::function(std::string name, Function function) {
    return from_object(new detail::FunctionObject(std::move(name), std::move(function)), true);
}

Value Value::from_object(detail::Object* object, bool callable) {
    return Value(callable ? Kind::Callable : Kind::Object, 0, object);
}

detail::Object* Value::object() const {
    return (kind_ == Kind::Callable || kind_ == Kind::Object) ? static_cast<detail::Object*>(heap_) : nullptr;
}

// --- readers ----------------------------------------------------------------

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) base::panic("jinja value is not a boolean");
    return integer_ != 0;
}

std::int64_t Value::as_integer() const {
    if (kind_ != Kind::Integer && kind_ != Kind::Bool) base::panic("jinja value is not an integer");
    return integer_;
}

double Value::as_float() const {
    if (kind_ == Kind::Float) return float_;
    if (kind_ == Kind::Integer || kind_ == Kind::Bool) return static_cast<double>(integer_);
    base::panic("jinja value is not a number");
}

std::string_view Value::as_string() const {
    if (kind_ != Kind::String) base::panic("jinja value is not a string");
    return static_cast<const StringHeap*>(heap_)->text;
}

std::span<const Value> Value::items() const {
    if (kind_ != Kind::List) base::panic("jinja value is not a list");
    return static_cast<const ListHeap*>(heap_)->items;
}

std::span<const Value::Entry> Value::entries() const {
    if (kind_ != Kind::Dict) base::panic("jinja value is not a dict");
    return static_cast<const DictHeap*>(heap_)->entries;
}

std::size_t Value::size() const {
    switch (kind_) {
        case Kind::String: return text::char_count(as_string());
        case Kind::List: return static_cast<const ListHeap*>(heap_)->items.size();
        case Kind::Dict: return static_cast<const DictHeap*>(heap_)->entries.size();
        default: return 0;
    }
}

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Dict) return nullptr;
    const auto* dict = static_cast<const DictHeap*>(heap_);
    if (dict->index) {
        auto it = dict->index->find(key);
        return it == dict->index->end() ? nullptr : &dict->entries[it->second].value;
    }
    for (const auto& entry : dict->entries) {
        if (entry.key.is_string() && entry.key.as_string() == key) return &entry.value;
    }
    return nullptr;
}

const Value* Value::find(const Value& key) const {
    if (kind_ != Kind::Dict) return nullptr;
    if (key.is_string()) return find(key.as_string());
    for (const auto& entry : static_cast<const DictHeap*>(heap_)->entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// --- builders ---------------------------------------------------------------

namespace {

std::uint32_t grown_depth(std::uint32_t depth, const Value& member) {
    std::uint32_t needed = detail::nesting_of(member) + 1;
    if (needed > detail::kMaxNesting) {
        detail::fail(ErrorKind::LimitExceeded,
                     fmt::format("lists and dicts nest more than {} levels deep", detail::kMaxNesting));
    }
    return needed > depth ? needed : depth;
}

}  // namespace

void Value::push_back(Value item) {
    if (kind_ != Kind::List) base::panic("push_back on a jinja value that is not a list");
    auto* list = static_cast<ListHeap*>(heap_);
    list->depth = grown_depth(list->depth, item);
    list->items.push_back(std::move(item));
}

void Value::insert(std::string_view key, Value value) { insert(Value(key), std::move(value)); }

void Value::insert(Value key, Value value) {
    if (kind_ != Kind::Dict) base::panic("insert on a jinja value that is not a dict");
    auto* dict = static_cast<DictHeap*>(heap_);
    dict->depth = grown_depth(dict->depth, value);
    dict->depth = grown_depth(dict->depth, key);
    if (const Value* existing = find(key)) {
        const_cast<Value&>(*existing) = std::move(value);
        return;
    }
    dict->entries.push_back(Entry{std::move(key), std::move(value)});
    constexpr std::size_t kIndexFrom = 12;
    if (dict->index) {
        const Value& k = dict->entries.back().key;
        if (k.is_string()) dict->index->emplace(k.as_string(), dict->entries.size() - 1);
    } else if (dict->entries.size() >= kIndexFrom) {
        bool all_strings = true;
        for (const auto& entry : dict->entries) all_strings = all_strings && entry.key.is_string();
        if (all_strings) {
            dict->index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
            for (std::size_t i = 0; i < dict->entries.size(); ++i) {
                dict->index->emplace(dict->entries[i].key.as_string(), i);
            }
        }
    }
}

// --- Python behaviour -------------------------------------------------------

bool Value::truthy() const {
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None: return false;
        case Kind::Bool:
        case Kind::Integer: return integer_ != 0;
        case Kind::Float: return float_ != 0.0;
        case Kind::String: return !static_cast<const StringHeap*>(heap_)->text.empty();
        case Kind::List: return !static_cast<const ListHeap*>(heap_)->items.empty();
        case Kind::Dict: return !static_cast<const DictHeap*>(heap_)->entries.empty();
        default: return true;
    }
}

void Value::append_str(std::string& out) const {
    switch (kind_) {
        case Kind::Undefined: return;
        case Kind::None: out += "None"; return;
        case Kind::Bool: out += integer_ ? "True" : "False"; return;
        case Kind::Integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, integer_);
            out.append(buf, r.ptr);
            return;
        }
        case Kind::Float: detail::append_float(out, float_); return;
        case Kind::String: out += static_cast<const StringHeap*>(heap_)->text; return;
        default: detail::append_repr(out, *this, 0); return;
    }
}

std::string Value::str() const {
    if (kind_ == Kind::String) return static_cast<const StringHeap*>(heap_)->text;
    std::string out;
    append_str(out);
    return out;
}

std::string Value::repr() const {
    std::string out;
    detail::append_repr(out, *this, 0);
    return out;
}

bool operator==(const Value& a, const Value& b) {
    using Kind = Value::Kind;
    if (a.is_number() && b.is_number()) {
        if (!a.is_float() && !b.is_float()) return a.integer_ == b.integer_;
        return a.as_float() == b.as_float();
    }
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Undefined:
        case Kind::None: return true;
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::List: {
            if (a.is_tuple() != b.is_tuple()) return false;
            auto x = a.items(), y = b.items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case Kind::Dict: {
            if (a.entries().size() != b.entries().size()) return false;
            for (const auto& entry : a.entries()) {
                const Value* other = b.find(entry.key);
                if (other == nullptr || !(*other == entry.value)) return false;
            }
            return true;
        }
        default: return a.heap_ == b.heap_;
    }
}

// --- arguments --------------------------------------------------------------

const Value* Arguments::keyword(std::string_view name) const {
    for (const auto& kw : keywords_) {
        if (kw.name == name) return &kw.value;
    }
    return nullptr;
}

Value Arguments::get(std::size_t index, std::string_view name) const {
    if (index < positional_.size()) return positional_[index];
    if (!name.empty()) {
        if (const Value* v = keyword(name)) return *v;
    }
    return Value();
}

void Arguments::check_at_most(std::size_t count, std::string_view callee) const {
    if (size() > count) {
        detail::fail(ErrorKind::TooManyArguments,
                     fmt::format("{} takes at most {} argument{}, {} given", callee, count, count == 1 ? "" : "s",
                                 size()));
    }
}

// --- JSON -------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Safe to embed in HTML and in single-quoted attributes.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void json_number(std::string& out, const Value& v) {
    if (v.is_float()) {
        double f = v.as_float();
        if (std::isnan(f)) {
            out += "NaN";
        } else if (std::isinf(f)) {
            out += f < 0 ? "-Infinity" : "Infinity";
        } else {
            detail::append_float(out, f);
        }
        return;
    }
    v.append_str(out);
}

struct JsonWriter {
    std::string out;
    int indent;
    std::size_t max_bytes;

    void newline(int level) {
        if (out.size() > max_bytes) detail::fail(ErrorKind::LimitExceeded, "the JSON text exceeds the output limit");
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    }

    void key(const Value& k) {
        switch (k.kind()) {
            case Value::Kind::String: json_string(out, k.as_string()); return;
            case Value::Kind::Bool: out += k.as_bool() ? "\"true\"" : "\"false\""; return;
            case Value::Kind::Integer:
            case Value::Kind::Float: {
                std::string number;
                json_number(number, k);
                json_string(out, number);
                return;
            }
            default:
                detail::fail(ErrorKind::BadSerialization,
                             fmt::format("keys must be str, int, float or bool, not {}", detail::type_name(k)));
        }
    }

    void write(const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::None: out += "null"; return;
            case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
            case Value::Kind::Integer:
            case Value::Kind::Float: json_number(out, v); return;
            case Value::Kind::String: json_string(out, v.as_string()); return;
            case Value::Kind::List: {
                auto items = v.items();
                if (items.empty()) {
                    out += "[]";
                    return;
                }
                out.push_back('[');
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (i > 0) out.push_back(',');
                    if (indent >= 0) newline(level + 1);
                    write(items[i], level + 1);
                }
                if (indent >= 0) newline(level);
                out.push_back(']');
                return;
            }
            case Value::Kind::Dict: {
                auto entries = v.entries();
                if (entries.empty()) {
                    out += "{}";
                    return;
                }
                out.push_back('{');
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    if (i > 0) out.push_back(',');
                    if (indent >= 0) newline(level + 1);
                    key(entries[i].key);
                    out += indent >= 0 ? ": " : ":";
                    write(entries[i].value, level + 1);
                }
                if (indent >= 0) newline(level);
                out.push_back('}');
                return;
            }
            default:
                detail::fail(ErrorKind::BadSerialization,
                             fmt::format("object of type {} is not JSON serializable", detail::type_name(v)));
        }
    }
};

}  // namespace

std::string to_json_text(const Value& value, int indent) {
    return detail::to_json_text_bounded(value, indent, std::numeric_limits<std::size_t>::max());
}

std::string detail::to_json_text_bounded(const Value& value, int indent, std::size_t max_bytes) {
    JsonWriter writer{std::string(), indent, max_bytes};
    try {
        writer.write(value, 0);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::BadSerialization) throw;
        auto writer_error = std::make_shared<const Error>(e);
        auto serialization =
            std::make_shared<const Error>(ErrorKind::BadSerialization, "cannot serialize to JSON", writer_error);
        throw Error(ErrorKind::InvalidOperation, "cannot serialize to JSON", serialization);
    }
    return std::move(writer.out);
}

}  // namespace jinja
