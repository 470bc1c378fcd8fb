#pragma once
// The shared parts behind values, for the engine's own use.

#include "platform/jinja/error.hpp"
#include "platform/jinja/value.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace jinja {
class Renderer;
}

namespace jinja::detail {

// Lists and dicts nest at most this deep, which bounds every walk over them
// (printing, comparing, serialising, freeing).
constexpr std::uint32_t kMaxNesting = 512;

struct StringHeap : Heap {
    explicit StringHeap(std::string t) : text(std::move(t)) {}
    std::string text;
};

struct ListHeap : Heap {
    std::vector<Value> items;
    std::uint32_t depth = 1;
};

struct DictHeap : Heap {
    std::vector<Value::Entry> entries;
    std::uint32_t depth = 1;
    // String keys to positions, built once the dict grows past a few entries.
    std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index;
};

// Namespaces, loops, functions, macros and bound methods.
class Object : public Heap {
public:
    virtual std::string_view type_name() const = 0;
    // The attribute `name`, or undefined.
    virtual Value get_attr(std::string_view name) const;
    // Sets an attribute; false when the object takes none.
    virtual bool set_attr(std::string_view name, Value value);
    // Calls the object; only callables are called.
    virtual Value call(Renderer& renderer, const Arguments& args);
    virtual void repr(std::string& out, int depth) const;
    // Drops the values the object holds (to break reference cycles).
    virtual void clear() {}
};

// Nesting depth a new list or dict member adds.
std::uint32_t nesting_of(const Value& v);

// Python's name of a value's type, for messages: 'str', 'int', 'NoneType'.
std::string_view type_name(const Value& v);

void append_repr(std::string& out, const Value& v, int depth);
void append_float(std::string& out, double f);

// Python's ordering of two values; fails for values Python does not order.
int compare(const Value& a, const Value& b);

// A function value that calls `fn` with its arguments.
class FunctionObject : public Object {
public:
    FunctionObject(std::string name, Function fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string_view type_name() const override { return "function"; }
    Value call(Renderer& renderer, const Arguments& args) override;
    void repr(std::string& out, int depth) const override;

private:
    std::string name_;
    Function fn_;
};

[[noreturn]] void fail(ErrorKind kind, std::string detail);

// to_json_text that gives up once the text passes `max_bytes`.
std::string to_json_text_bounded(const Value& value, int indent, std::size_t max_bytes);

}  // namespace jinja::detail
