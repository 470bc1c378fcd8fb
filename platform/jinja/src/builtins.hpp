#pragma once
// The built-in filters, tests, methods and global functions.

#include "platform/jinja/value.hpp"

#include <string>
#include <string_view>

namespace jinja {
class Renderer;
}

namespace jinja::builtins {

using FilterFn = Value (*)(Renderer&, const Value& input, const Arguments& args);
using TestFn = bool (*)(Renderer&, const Value& input, const Arguments& args);

FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

// Python methods of strings, dicts and lists (`s.strip()`, `d.items()`).
bool has_method(const Value& receiver, std::string_view name);
Value call_method(Renderer& r, const Value& receiver, std::string_view name, const Arguments& args);
// `s.strip` without a call: a callable bound to its receiver.
Value bound_method(Value receiver, std::string_view name);

// range, namespace, dict; undefined for other names.
Value global(std::string_view name);

// The `%` operator on a string: printf-style formatting with a value or tuple.
std::string percent_format(Renderer& r, std::string_view format, const Value& args);

}  // namespace jinja::builtins
