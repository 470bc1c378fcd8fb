#pragma once
// The values a template computes with: the Python-like data model of Jinja
// (undefined, none, booleans, integers, floats, strings, lists and tuples,
// insertion-ordered dicts, callables and objects such as namespaces).
//
// A Value is a small handle: scalars are held inline, strings, lists, dicts and
// objects are shared and reference-counted, so copying a Value is cheap. Lists
// and dicts are built with `push_back` and `insert` before rendering; templates
// never change them (as in a sandboxed Jinja), only namespaces change.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jinja {

class Value;
class Arguments;

// A function callable from templates: `raise_exception(...)`, `strftime_now(...)`.
using Function = std::function<Value(const Arguments&)>;
// A filter: `value | name(arguments)`.
using Filter = std::function<Value(const Value& input, const Arguments&)>;

namespace detail {
// The shared part of a string, list, dict or object.
struct Heap {
    std::atomic<std::uint32_t> refs{1};
    virtual ~Heap() = default;
};
struct StringHeap;
struct ListHeap;
struct DictHeap;
class Object;
}  // namespace detail

class Value {
public:
    enum class Kind : std::uint8_t { Undefined, None, Bool, Integer, Float, String, List, Dict, Callable, Object };

    // Undefined, as a missing variable is.
    Value() noexcept : kind_(Kind::Undefined), flags_(0), integer_(0) {}
    Value(bool b) noexcept : kind_(Kind::Bool), flags_(0), integer_(b ? 1 : 0) {}
    Value(int i) noexcept : kind_(Kind::Integer), flags_(0), integer_(i) {}
    Value(long i) noexcept : kind_(Kind::Integer), flags_(0), integer_(i) {}
    Value(long long i) noexcept : kind_(Kind::Integer), flags_(0), integer_(i) {}
    Value(double f) noexcept : kind_(Kind::Float), flags_(0), float_(f) {}
    Value(std::string text);
    Value(std::string_view text);
    Value(const char* text) : Value(std::string_view(text)) {}

    static Value none() noexcept;
    // A string exempt from escaping (the result of `safe`, `escape`, `tojson`).
    static Value safe_string(std::string text);
    static Value list(std::vector<Value> items = {});
    static Value tuple(std::vector<Value> items);
    static Value dict();
    // A named function; templates see it as a callable.
    static Value function(std::string name, Function function);

    Value(const Value& other) noexcept : kind_(other.kind_), flags_(other.flags_), integer_(other.integer_) {
        if (holds_heap()) heap_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Value(Value&& other) noexcept : kind_(other.kind_), flags_(other.flags_), integer_(other.integer_) {
        other.kind_ = Kind::Undefined;
        other.integer_ = 0;
    }
    Value& operator=(const Value& other) noexcept {
        Value copy(other);
        swap(copy);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        Value moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Value() { release(); }
    void swap(Value& other) noexcept {
        std::swap(kind_, other.kind_);
        std::swap(flags_, other.flags_);
        std::swap(integer_, other.integer_);
    }

    Kind kind() const { return kind_; }
    bool is_undefined() const { return kind_ == Kind::Undefined; }
    bool is_none() const { return kind_ == Kind::None; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_integer() const { return kind_ == Kind::Integer; }
    bool is_float() const { return kind_ == Kind::Float; }
    // Integers, floats and booleans (Python counts booleans as numbers).
    bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Float || kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_list() const { return kind_ == Kind::List; }
    bool is_tuple() const { return kind_ == Kind::List && (flags_ & kTupleFlag) != 0; }
    bool is_dict() const { return kind_ == Kind::Dict; }
    bool is_callable() const { return kind_ == Kind::Callable; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_safe() const { return kind_ == Kind::String && (flags_ & kSafeFlag) != 0; }

    // Readers; each panics when the value is of another kind.
    bool as_bool() const;
    std::int64_t as_integer() const;  // booleans read as 0 and 1
    double as_float() const;          // integers and booleans widen
    std::string_view as_string() const;
    std::span<const Value> items() const;  // list or tuple items

    struct Entry;
    std::span<const Entry> entries() const;  // dict entries in insertion order

    // Number of list items, dict entries, or characters of a string.
    std::size_t size() const;
    // The dict member with a string key, or nullptr.
    const Value* find(std::string_view key) const;
    const Value* find(const std::string& key) const { return find(std::string_view(key)); }
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    const Value* find(const Value& key) const;

    // Builders (lists and dicts only): a dict keeps the first position of a key
    // and the last value given for it.
    void push_back(Value item);
    void insert(std::string_view key, Value value);
    void insert(const std::string& key, Value value) { insert(std::string_view(key), std::move(value)); }
    void insert(const char* key, Value value) { insert(std::string_view(key), std::move(value)); }
    void insert(Value key, Value value);

    // Python truthiness.
    bool truthy() const;
    // The text `{{ value }}` prints (Python's str()).
    std::string str() const;
    void append_str(std::string& out) const;
    // Python's repr(), as lists and dicts print their members.
    std::string repr() const;

    // Python ==: 1 == 1.0 == true, lists and tuples never equal, dicts ignore order.
    friend bool operator==(const Value& a, const Value& b);

    // Internal access for the engine.
    detail::Heap* heap() const { return holds_heap() ? heap_ : nullptr; }
    detail::Object* object() const;
    std::uint8_t flags() const { return flags_; }
    static Value from_object(detail::Object* object, bool callable);  // takes one reference
    static Value undefined_with_origin(const void* origin, std::uint8_t detail) noexcept {
        Value v;
        v.origin_ = origin;
        v.flags_ = detail;
        return v;
    }
    const void* origin() const { return kind_ == Kind::Undefined ? origin_ : nullptr; }

    static constexpr std::uint8_t kSafeFlag = 1;
    static constexpr std::uint8_t kTupleFlag = 2;

private:
    bool holds_heap() const { return kind_ >= Kind::String; }
    void release() noexcept {
        if (holds_heap() && heap_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete heap_;
    }
    Value(Kind kind, std::uint8_t flags, detail::Heap* heap) noexcept : kind_(kind), flags_(flags), heap_(heap) {}

    Kind kind_;
    std::uint8_t flags_;
    union {
        std::int64_t integer_;
        double float_;
        detail::Heap* heap_;
        const void* origin_;  // undefined: the expression that found nothing, for messages
    };
};

struct Value::Entry {
    Value key;
    Value value;
};

// The arguments of a call: positional values, then keyword values by name.
class Arguments {
public:
    struct Keyword {
        std::string_view name;
        Value value;
    };
    Arguments() = default;
    Arguments(std::vector<Value> positional, std::vector<Keyword> keywords = {})
        : positional_(std::move(positional)), keywords_(std::move(keywords)) {}

    std::span<const Value> positional() const { return positional_; }
    std::span<const Keyword> keywords() const { return keywords_; }
    std::size_t size() const { return positional_.size() + keywords_.size(); }
    const Value* keyword(std::string_view name) const;
    // The argument at `index`, or the keyword `name`; undefined when neither is given.
    Value get(std::size_t index, std::string_view name = {}) const;
    // Fails with a too-many-arguments error past `count` arguments.
    void check_at_most(std::size_t count, std::string_view callee) const;

private:
    std::vector<Value> positional_;
    std::vector<Keyword> keywords_;
};

// Reads JSON text into values: objects become dicts in document order, null none.
Value from_json_text(std::string_view text);

// The JSON text of the `tojson` filter: compact without an indent; otherwise one
// member per line indented by `indent` spaces per level; dicts in their own order;
// non-ASCII text as it is; "<", ">", "&" and "'" written as \u003c, \u003e, \u0026
// and \u0027. A negative indent means compact.
std::string to_json_text(const Value& value, int indent = -1);

}  // namespace jinja
