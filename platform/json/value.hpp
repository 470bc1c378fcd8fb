#pragma once
// The generic JSON value: null, booleans, three kinds of numbers kept apart,
// strings, arrays and objects that keep their members in insertion order.
//
// Numbers keep the class the reader gave them: `Unsigned` for integers from 0
// to 2^64-1, `Signed` for negative integers down to -2^63 (a `Signed` value is
// always negative), `Float` for everything else (a point or an exponent, -0,
// integers beyond both ranges).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;

// An object's members in insertion order. Setting a key that is already there
// replaces its value in place; `append` adds a member without that check (for
// callers that must keep repeated keys, such as set-aside entries).
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object();
    Object(std::initializer_list<Member> members);
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const Member& at_index(std::size_t i) const;

    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key in place, else appends.
    Value& set(std::string key, Value value);
    // The value of `key`, appending null first when it is missing.
    Value& operator[](std::string_view key);
    // Appends without looking for an existing member of the same key.
    void append(std::string key, Value value);
    // Removes every member with this key; the others keep their order.
    bool erase(std::string_view key);
    void clear();

    friend bool operator==(const Object& a, const Object& b);

private:
    struct Index;
    void index_member(std::size_t i);
    void rebuild_index();
    std::ptrdiff_t lookup(std::string_view key) const;

    std::vector<Member> members_;
    std::unique_ptr<Index> index_;  // only for larger objects
};

class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    Value(int v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long v) noexcept : Value(static_cast<long long>(v)) {}
    Value(long long v) noexcept;
    Value(unsigned v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long long v) noexcept : data_(static_cast<std::uint64_t>(v)) {}
    Value(double v) noexcept : data_(v) {}
    Value(float v) noexcept : data_(static_cast<double>(v)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
    static Value object(std::initializer_list<Object::Member> members = {}) {
        return Value(Object(members));
    }
    // A float exactly as given (also a whole or negative-zero one).
    static Value from_float(double v) { Value out; out.data_ = v; return out; }

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const {
        return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float;
    }
    bool is_integer() const { return type() == Type::Unsigned || type() == Type::Signed; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Typed access; asking for the wrong type is a broken invariant (panic).
    bool as_bool() const;
    std::uint64_t as_u64() const;  // an Unsigned value
    std::int64_t as_i64() const;   // an integer within the signed range
    double as_f64() const;         // any number
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Object lookup: nullptr when this is no object or the key is missing.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Object member, inserted as null when missing; a null value becomes an
    // empty object first.
    Value& operator[](std::string_view key);
    // Array append; a null value becomes an empty array first.
    void push_back(Value v);
    // Members of an object, elements of an array, 0 otherwise.
    std::size_t size() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Object::Member& Object::at_index(std::size_t i) const { return members_[i]; }

// The name of a value's type as messages show it ("null", "boolean", ...).
std::string_view type_name(Value::Type t);

}  // namespace json
