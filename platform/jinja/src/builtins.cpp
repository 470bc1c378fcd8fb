#include "platform/jinja/src/builtins.hpp"

#include "platform/jinja/src/heap.hpp"
#include "platform/jinja/src/renderer.hpp"
#include "platform/jinja/src/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace jinja::builtins {

using detail::fail;
using detail::type_name;
using Kind = Value::Kind;

namespace {

// --- argument helpers -----------------------------------------------------------

void expect_at_most(const Arguments& args, std::size_t count, std::string_view callee) {
    args.check_at_most(count, callee);
}

std::int64_t to_int(const Value& v, std::string_view what) {
    if (v.is_integer() || v.is_bool()) return v.as_integer();
    if (v.is_float()) return static_cast<std::int64_t>(v.as_float());
    fail(ErrorKind::InvalidOperation, fmt::format("{} must be an integer, not {}", what, type_name(v)));
}

std::string_view to_text(const Value& v, std::string_view what) {
    if (!v.is_string()) {
        fail(ErrorKind::InvalidOperation, fmt::format("{} must be a string, not {}", what, type_name(v)));
    }
    return v.as_string();
}

bool flag(const Value& v, bool fallback) { return v.is_undefined() ? fallback : v.truthy(); }

Value make_list(std::vector<Value> items) { return Value::list(std::move(items)); }

// `attribute` arguments: "a.b.0" walks members, digits index lists.
Value attribute_path(Renderer& r, const Value& object, const Value& attribute) {
    if (!attribute.is_string()) return r.item(object, attribute);
    Value current = object;
    for (const std::string& part : text::split(attribute.as_string(), ".", -1)) {
        std::int64_t index = 0;
        auto result = std::from_chars(part.data(), part.data() + part.size(), index);
        bool numeric = !part.empty() && result.ec == std::errc() && result.ptr == part.data() + part.size();
        current = numeric ? r.item(current, Value(static_cast<long long>(index))) : r.attribute(current, part);
        if (current.is_undefined()) return current;
    }
    return current;
}

Value lowered(const Value& v, bool case_sensitive) {
    if (!case_sensitive && v.is_string()) return Value(text::lower(v.as_string()));
    return v;
}

// --- objects --------------------------------------------------------------------

class NamespaceObject : public detail::Object {
public:
    std::string_view type_name() const override { return "Namespace"; }
    Value get_attr(std::string_view name) const override {
        for (const auto& [key, value] : attrs_) {
            if (key == name) return value;
        }
        return Value();
    }
    bool set_attr(std::string_view name, Value value) override {
        for (auto& [key, v] : attrs_) {
            if (key == name) {
                v = std::move(value);
                return true;
            }
        }
        attrs_.emplace_back(std::string(name), std::move(value));
        return true;
    }
    void repr(std::string& out, int depth) const override {
        out += "<Namespace {";
        bool first = true;
        for (const auto& [key, value] : attrs_) {
            if (!first) out += ", ";
            first = false;
            text::append_repr(out, key);
            out += ": ";
            detail::append_repr(out, value, depth + 1);
        }
        out += "}>";
    }
    void clear() override { attrs_.clear(); }

private:
    std::vector<std::pair<std::string, Value>> attrs_;
};

using BuiltinFn = Value (*)(Renderer&, const Arguments&);

class BuiltinFunction : public detail::Object {
public:
    BuiltinFunction(std::string_view name, BuiltinFn fn) : name_(name), fn_(fn) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    Value call(Renderer& r, const Arguments& args) override { return fn_(r, args); }
    void repr(std::string& out, int) const override { out += fmt::format("<built-in function {}>", name_); }

private:
    std::string_view name_;
    BuiltinFn fn_;
};

class BoundMethod : public detail::Object {
public:
    BoundMethod(Value receiver, std::string_view name) : receiver_(std::move(receiver)), name_(name) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    Value call(Renderer& r, const Arguments& args) override { return call_method(r, receiver_, name_, args); }
    void repr(std::string& out, int) const override {
        out += fmt::format("<built-in method {} of {} object>", name_, detail::type_name(receiver_));
    }

private:
    Value receiver_;
    std::string name_;
};

// --- globals --------------------------------------------------------------------

Value fn_range(Renderer& r, const Arguments& args) {
    if (!args.keywords().empty()) fail(ErrorKind::InvalidOperation, "range() takes no keyword arguments");
    auto p = args.positional();
    if (p.empty()) fail(ErrorKind::MissingArgument, "range expected at least 1 argument, got 0");
    expect_at_most(args, 3, "range");
    std::int64_t start = 0, stop = 0, step = 1;
    if (p.size() == 1) {
        stop = to_int(p[0], "range() argument");
    } else {
        start = to_int(p[0], "range() argument");
        stop = to_int(p[1], "range() argument");
        if (p.size() == 3) step = to_int(p[2], "range() argument");
    }
    if (step == 0) fail(ErrorKind::InvalidOperation, "range() arg 3 must not be zero");
    std::int64_t count = 0;
    if (step > 0 && start < stop) count = (stop - start + step - 1) / step;
    if (step < 0 && start > stop) count = (start - stop - step - 1) / (-step);
    if (static_cast<std::uint64_t>(count) > r.limits().max_loop_iterations) {
        fail(ErrorKind::LimitExceeded,
             fmt::format("range of {} numbers exceeds the loop iteration limit of {}", count,
                         r.limits().max_loop_iterations));
    }
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) items.emplace_back(static_cast<long long>(start + i * step));
    r.charge(items.size() * sizeof(Value));
    return make_list(std::move(items));
}

Value fn_namespace(Renderer& r, const Arguments& args) {
    auto* ns = new NamespaceObject();
    Value v = Value::from_object(ns, false);
    expect_at_most(args, args.keywords().size() + 1, "namespace");
    if (!args.positional().empty()) {
        const Value& init = args.positional()[0];
        if (!init.is_dict()) fail(ErrorKind::InvalidOperation, "namespace() takes a dict or keyword arguments");
        for (const auto& e : init.entries()) {
            if (e.key.is_string()) ns->set_attr(e.key.as_string(), e.value);
        }
    }
    for (const auto& kw : args.keywords()) ns->set_attr(kw.name, kw.value);
    r.track_namespace(v);
    return v;
}

Value fn_dict(Renderer&, const Arguments& args) {
    expect_at_most(args, args.keywords().size() + 1, "dict");
    Value d = Value::dict();
    if (!args.positional().empty()) {
        const Value& init = args.positional()[0];
        if (!init.is_dict()) fail(ErrorKind::InvalidOperation, "dict() takes a dict or keyword arguments");
        for (const auto& e : init.entries()) d.insert(e.key, e.value);
    }
    for (const auto& kw : args.keywords()) d.insert(kw.name, kw.value);
    return d;
}

// --- number parsing (the int and float filters) ---------------------------------------

std::optional<std::int64_t> parse_int(std::string_view s, int base) {
    s = text::strip(s, true, true);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto has_prefix = [&](char c) { return s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == c; };
    if (base == 0) {
        base = has_prefix('x') ? 16 : has_prefix('o') ? 8 : has_prefix('b') ? 2 : 10;
        if (base != 10) s.remove_prefix(2);
    } else if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
        s.remove_prefix(2);
    }
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
        digits.push_back(s[i]);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<double> parse_float(std::string_view s) {
    s = text::strip(s, true, true);
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            continue;
        }
        t.push_back(s[i]);
    }
    if (t.empty()) return std::nullopt;
    std::string lower = text::lower(t);
    std::string_view body = lower;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body == "inf" || body == "infinity" || body == "nan") {
        return std::strtod(lower.c_str(), nullptr);
    }
    for (char c : body) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) {
            return std::nullopt;
        }
    }
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

// Python's round() of a float to `digits` decimals (half to even, on the exact value).
double round_half_even(double x, std::int64_t digits) {
    if (!std::isfinite(x)) return x;
    if (digits >= 0) {
        if (digits > 300) return x;
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
        return std::strtod(buf, nullptr);
    }
    double scale = std::pow(10.0, static_cast<double>(-digits));
    double y = x / scale;
    double r = std::nearbyint(y);
    return r * scale;
}

// --- filters --------------------------------------------------------------------

Value f_length(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "length");
    switch (v.kind()) {
        case Kind::Undefined: return Value(0);
        case Kind::String:
        case Kind::List:
        case Kind::Dict: return Value(static_cast<long long>(v.size()));
        default: fail(ErrorKind::InvalidOperation, fmt::format("object of type '{}' has no len()", type_name(v)));
    }
}

Value f_first(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "first");
    std::vector<Value> items = r.iterate(v);
    return items.empty() ? Value() : items.front();
}

Value f_last(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "last");
    std::vector<Value> items = r.iterate(v);
    return items.empty() ? Value() : items.back();
}

Value f_join(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "join");
    Value sep = args.get(0, "d");
    Value attribute = args.get(1, "attribute");
    std::string separator = sep.is_undefined() ? std::string() : sep.str();
    std::string out;
    bool first = true;
    for (const Value& item : r.iterate(v)) {
        if (!first) out += separator;
        first = false;
        if (attribute.is_undefined()) {
            item.append_str(out);
        } else {
            attribute_path(r, item, attribute).append_str(out);
        }
    }
    r.check_string_size(out.size());
    r.charge(out.size());
    return Value(std::move(out));
}

Value f_default(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "default");
    Value fallback = args.get(0, "default_value");
    if (fallback.is_undefined() && args.positional().empty() && args.keyword("default_value") == nullptr) {
        fallback = Value(std::string());
    }
    bool boolean = flag(args.get(1, "boolean"), false);
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
}

Value f_trim(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 1, "trim");
    Value chars = args.get(0, "chars");
    std::string s = v.str();
    if (chars.is_undefined() || chars.is_none()) return Value(std::string(text::strip(s, true, true)));
    return Value(text::strip_chars(s, to_text(chars, "trim characters"), true, true));
}

Value f_upper(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "upper");
    return Value(text::upper(v.str()));
}
Value f_lower(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "lower");
    return Value(text::lower(v.str()));
}
Value f_title(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "title");
    return Value(text::title_words(v.str()));
}
Value f_capitalize(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "capitalize");
    return Value(text::capitalize(v.str()));
}

Value f_replace(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 3, "replace");
    Value old = args.get(0, "old"), with = args.get(1, "new"), count = args.get(2, "count");
    if (old.is_undefined() || with.is_undefined()) fail(ErrorKind::MissingArgument, "replace needs old and new");
    std::int64_t n = count.is_undefined() || count.is_none() ? -1 : to_int(count, "replace count");
    std::string out = text::replace(v.str(), old.str(), with.str(), n);
    r.check_string_size(out.size());
    r.charge(out.size());
    return Value(std::move(out));
}

Value f_tojson(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 1, "tojson");
    Value indent = args.get(0, "indent");
    int n = -1;
    if (indent.is_integer() && indent.as_integer() >= 0) {
        n = static_cast<int>(std::min<std::int64_t>(indent.as_integer(), 1 << 16));
    }
    std::string out = detail::to_json_text_bounded(v, n, r.limits().max_output_bytes);
    r.check_string_size(out.size());
    r.charge(out.size());
    return Value::safe_string(std::move(out));
}

Value f_string(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "string");
    if (v.is_string()) return v;
    return Value(v.str());
}

Value f_int(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "int");
    Value fallback = args.get(0, "default");
    if (fallback.is_undefined()) fallback = Value(0);
    Value base_value = args.get(1, "base");
    int base = base_value.is_undefined() ? 10 : static_cast<int>(to_int(base_value, "base"));
    if (base != 0 && (base < 2 || base > 36)) fail(ErrorKind::InvalidOperation, "int() base must be >= 2 and <= 36, or 0");
    switch (v.kind()) {
        case Kind::Integer: return v;
        case Kind::Bool: return Value(static_cast<long long>(v.as_integer()));
        case Kind::Float: {
            double f = v.as_float();
            if (!std::isfinite(f)) fail(ErrorKind::InvalidOperation, "cannot convert float infinity or NaN to integer");
            if (std::fabs(f) >= 9.2e18) fail(ErrorKind::InvalidOperation, "integer result out of range");
            return Value(static_cast<long long>(f));
        }
        case Kind::String: {
            if (auto i = parse_int(v.as_string(), base)) return Value(static_cast<long long>(*i));
            if (auto f = parse_float(v.as_string())) {
                if (std::isfinite(*f) && std::fabs(*f) < 9.2e18) return Value(static_cast<long long>(*f));
            }
            return fallback;
        }
        default: return fallback;
    }
}

Value f_float(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 1, "float");
    Value fallback = args.get(0, "default");
    if (fallback.is_undefined()) fallback = Value(0.0);
    if (v.is_number()) return Value(v.as_float());
    if (v.is_string()) {
        if (auto f = parse_float(v.as_string())) return Value(*f);
    }
    return fallback;
}

Value f_list(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "list");
    return make_list(r.iterate(v));
}

Value f_map(Renderer& r, const Value& v, const Arguments& args) {
    std::vector<Value> out;
    const Value* attribute = args.keyword("attribute");
    if (attribute != nullptr) {
        const Value* fallback = args.keyword("default");
        for (const Value& item : r.iterate(v)) {
            Value x = attribute_path(r, item, *attribute);
            if (x.is_undefined() && fallback != nullptr) x = *fallback;
            out.push_back(std::move(x));
        }
        return make_list(std::move(out));
    }
    if (args.positional().empty()) fail(ErrorKind::MissingArgument, "map needs a filter name or an attribute");
    std::string_view filter = to_text(args.positional()[0], "map filter name");
    std::vector<Value> rest(args.positional().begin() + 1, args.positional().end());
    Arguments filter_args(std::move(rest), std::vector<Arguments::Keyword>(args.keywords().begin(), args.keywords().end()));
    for (const Value& item : r.iterate(v)) out.push_back(r.apply_filter(filter, item, filter_args));
    return make_list(std::move(out));
}

// select, reject, selectattr, rejectattr.
Value select_items(Renderer& r, const Value& v, const Arguments& args, bool by_attribute, bool keep) {
    auto p = args.positional();
    std::size_t at = 0;
    Value attribute;
    if (by_attribute) {
        if (p.empty()) fail(ErrorKind::MissingArgument, "selectattr and rejectattr need an attribute");
        attribute = p[at++];
    }
    std::string test;
    if (at < p.size()) test = std::string(to_text(p[at++], "test name"));
    Arguments test_args(std::vector<Value>(p.begin() + static_cast<std::ptrdiff_t>(at), p.end()),
                        std::vector<Arguments::Keyword>(args.keywords().begin(), args.keywords().end()));
    std::vector<Value> out;
    for (const Value& item : r.iterate(v)) {
        Value subject = by_attribute ? attribute_path(r, item, attribute) : item;
        bool passed = test.empty() ? subject.truthy() : r.apply_test(test, subject, test_args);
        if (passed == keep) out.push_back(item);
    }
    return make_list(std::move(out));
}

Value f_select(Renderer& r, const Value& v, const Arguments& a) { return select_items(r, v, a, false, true); }
Value f_reject(Renderer& r, const Value& v, const Arguments& a) { return select_items(r, v, a, false, false); }
Value f_selectattr(Renderer& r, const Value& v, const Arguments& a) { return select_items(r, v, a, true, true); }
Value f_rejectattr(Renderer& r, const Value& v, const Arguments& a) { return select_items(r, v, a, true, false); }

Value f_unique(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "unique");
    bool case_sensitive = flag(args.get(0, "case_sensitive"), false);
    Value attribute = args.get(1, "attribute");
    std::vector<Value> out, seen;
    for (const Value& item : r.iterate(v)) {
        Value key = lowered(attribute.is_undefined() ? item : attribute_path(r, item, attribute), case_sensitive);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.push_back(item);
    }
    return make_list(std::move(out));
}

// Stable sort by keys, with Python's ordering.
void sort_by_keys(Renderer& r, std::vector<std::pair<Value, Value>>& keyed, bool reverse) {
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return reverse ? r.less(b.first, a.first) : r.less(a.first, b.first);
    });
}

Value f_sort(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 3, "sort");
    bool reverse = flag(args.get(0, "reverse"), false);
    bool case_sensitive = flag(args.get(1, "case_sensitive"), false);
    Value attribute = args.get(2, "attribute");
    std::vector<std::string> attributes;
    if (attribute.is_string()) attributes = text::split(attribute.as_string(), ",", -1);
    std::vector<std::pair<Value, Value>> keyed;
    for (const Value& item : r.iterate(v)) {
        Value key;
        if (attributes.size() > 1) {
            std::vector<Value> parts;
            for (const auto& a : attributes) {
                parts.push_back(lowered(attribute_path(r, item, Value(std::string(text::strip(a, true, true)))),
                                        case_sensitive));
            }
            key = Value::list(std::move(parts));
        } else {
            key = lowered(attribute.is_undefined() ? item : attribute_path(r, item, attribute), case_sensitive);
        }
        keyed.emplace_back(std::move(key), item);
    }
    sort_by_keys(r, keyed, reverse);
    std::vector<Value> out;
    out.reserve(keyed.size());
    for (auto& [key, item] : keyed) out.push_back(std::move(item));
    return make_list(std::move(out));
}

Value f_reverse(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "reverse");
    if (v.is_string()) {
        std::string_view s = v.as_string();
        std::vector<std::size_t> offsets = text::char_offsets(s);
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = offsets.size() - 1; i > 0; --i) out += s.substr(offsets[i - 1], offsets[i] - offsets[i - 1]);
        return Value(std::move(out));
    }
    std::vector<Value> items = r.iterate(v);
    std::reverse(items.begin(), items.end());
    return make_list(std::move(items));
}

Value f_dictsort(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 3, "dictsort");
    if (!v.is_dict()) fail(ErrorKind::InvalidOperation, "dictsort works on a dict");
    bool case_sensitive = flag(args.get(0, "case_sensitive"), false);
    Value by = args.get(1, "by");
    bool reverse = flag(args.get(2, "reverse"), false);
    bool by_value = false;
    if (by.is_string()) {
        if (by.as_string() == "value") {
            by_value = true;
        } else if (by.as_string() != "key") {
            fail(ErrorKind::InvalidOperation, "You can only sort by either \"key\" or \"value\"");
        }
    }
    std::vector<std::pair<Value, Value>> keyed;
    for (const auto& e : v.entries()) {
        keyed.emplace_back(lowered(by_value ? e.value : e.key, case_sensitive), Value::tuple({e.key, e.value}));
    }
    sort_by_keys(r, keyed, reverse);
    std::vector<Value> out;
    for (auto& [key, item] : keyed) out.push_back(std::move(item));
    return make_list(std::move(out));
}

Value f_items(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "items");
    if (v.is_undefined()) return make_list({});
    if (!v.is_dict()) fail(ErrorKind::InvalidOperation, "Can only get item pairs from a mapping.");
    std::vector<Value> out;
    for (const auto& e : v.entries()) out.push_back(Value::tuple({e.key, e.value}));
    return make_list(std::move(out));
}

Value f_indent(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 3, "indent");
    Value width = args.get(0, "width");
    bool first = flag(args.get(1, "first"), false);
    bool blank = flag(args.get(2, "blank"), false);
    std::string indentation;
    if (width.is_string()) {
        indentation = width.as_string();
    } else if (width.is_undefined()) {
        indentation = "    ";
    } else {
        indentation.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(to_int(width, "indent width"), 0, 1 << 16)),
                           ' ');
    }
    // A trailing line break joins the text so that splitting keeps an empty last line.
    std::string s = v.str() + "\n";
    std::vector<std::string> lines = text::splitlines(s, false);
    std::string out;
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += "\n" + indentation;
            out += lines[i];
            r.check_string_size(out.size());
        }
    } else if (!lines.empty()) {
        out = lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            out += "\n";
            if (!lines[i].empty()) out += indentation;
            out += lines[i];
            r.check_string_size(out.size());
        }
    }
    if (first) out = indentation + out;
    r.check_string_size(out.size());
    r.charge(out.size());
    return Value(std::move(out));
}

Value f_safe(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "safe");
    if (v.is_safe()) return v;
    return Value::safe_string(v.str());
}

Value f_escape(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "escape");
    if (v.is_safe()) return v;
    return Value::safe_string(text::escape_html(v.str()));
}

Value f_batch(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "batch");
    std::int64_t size = to_int(args.get(0, "linecount"), "batch size");
    if (size <= 0) fail(ErrorKind::InvalidOperation, "batch size must be positive");
    if (static_cast<std::uint64_t>(size) > r.limits().max_loop_iterations) {
        fail(ErrorKind::LimitExceeded, "batch size exceeds the loop iteration limit");
    }
    Value fill = args.get(1, "fill_with");
    std::vector<Value> out, current;
    for (const Value& item : r.iterate(v)) {
        current.push_back(item);
        if (static_cast<std::int64_t>(current.size()) == size) {
            out.push_back(make_list(std::move(current)));
            current.clear();
        }
    }
    if (!current.empty()) {
        if (!fill.is_undefined() && !fill.is_none()) {
            while (static_cast<std::int64_t>(current.size()) < size) current.push_back(fill);
        }
        out.push_back(make_list(std::move(current)));
    }
    return make_list(std::move(out));
}

Value f_sum(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "sum");
    Value attribute = args.get(0, "attribute");
    Value total = args.get(1, "start");
    if (total.is_undefined()) total = Value(0);
    for (const Value& item : r.iterate(v)) {
        total = r.add(total, attribute.is_undefined() ? item : attribute_path(r, item, attribute));
    }
    return total;
}

Value min_max(Renderer& r, const Value& v, const Arguments& args, bool want_max) {
    expect_at_most(args, 2, want_max ? "max" : "min");
    bool case_sensitive = flag(args.get(0, "case_sensitive"), false);
    Value attribute = args.get(1, "attribute");
    Value best, best_key;
    bool any = false;
    for (const Value& item : r.iterate(v)) {
        Value key = lowered(attribute.is_undefined() ? item : attribute_path(r, item, attribute), case_sensitive);
        if (!any || (want_max ? r.less(best_key, key) : r.less(key, best_key))) {
            best = item;
            best_key = std::move(key);
            any = true;
        }
    }
    return any ? best : Value();
}

Value f_min(Renderer& r, const Value& v, const Arguments& a) { return min_max(r, v, a, false); }
Value f_max(Renderer& r, const Value& v, const Arguments& a) { return min_max(r, v, a, true); }

Value f_round(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 2, "round");
    Value precision_value = args.get(0, "precision");
    std::int64_t precision = precision_value.is_undefined() ? 0 : to_int(precision_value, "precision");
    Value method_value = args.get(1, "method");
    std::string method = method_value.is_undefined() ? "common" : std::string(to_text(method_value, "method"));
    if (method != "common" && method != "ceil" && method != "floor") {
        fail(ErrorKind::InvalidOperation, "method must be common, ceil or floor");
    }
    if (!v.is_number()) fail(ErrorKind::InvalidOperation, fmt::format("cannot round a value of type {}", type_name(v)));
    if (method == "common") {
        if (!v.is_float()) return Value(static_cast<long long>(v.as_integer()));
        return Value(round_half_even(v.as_float(), precision));
    }
    double scale = std::pow(10.0, static_cast<double>(precision));
    double x = v.as_float() * scale;
    return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

Value f_abs(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "abs");
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    if (v.is_integer() || v.is_bool()) {
        std::int64_t i = v.as_integer();
        if (i == std::numeric_limits<std::int64_t>::min()) fail(ErrorKind::InvalidOperation, "integer result out of range");
        return Value(static_cast<long long>(i < 0 ? -i : i));
    }
    if (v.is_undefined()) fail(ErrorKind::Undefined, "abs of an undefined value");
    fail(ErrorKind::InvalidOperation, fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

Value f_wordcount(Renderer&, const Value& v, const Arguments& args) {
    expect_at_most(args, 0, "wordcount");
    return Value(static_cast<long long>(text::word_count(v.str())));
}

Value f_center(Renderer& r, const Value& v, const Arguments& args) {
    expect_at_most(args, 1, "center");
    Value width = args.get(0, "width");
    std::int64_t w = width.is_undefined() ? 80 : to_int(width, "center width");
    r.check_string_size(static_cast<std::size_t>(std::max<std::int64_t>(w, 0)));
    return Value(text::center(v.str(), w));
}

Value f_format(Renderer& r, const Value& v, const Arguments& args) {
    if (!args.positional().empty() && !args.keywords().empty()) {
        fail(ErrorKind::InvalidOperation, "format takes positional or keyword arguments, not both");
    }
    Value values;
    if (!args.keywords().empty()) {
        values = Value::dict();
        for (const auto& kw : args.keywords()) values.insert(kw.name, kw.value);
    } else {
        values = Value::tuple(std::vector<Value>(args.positional().begin(), args.positional().end()));
    }
    return Value(percent_format(r, v.str(), values));
}

const std::unordered_map<std::string_view, FilterFn>& filter_table() {
    static const std::unordered_map<std::string_view, FilterFn> table = {
        {"length", f_length},     {"count", f_length},         {"first", f_first},
        {"last", f_last},         {"join", f_join},            {"default", f_default},
        {"d", f_default},         {"trim", f_trim},            {"upper", f_upper},
        {"lower", f_lower},       {"title", f_title},          {"capitalize", f_capitalize},
        {"replace", f_replace},   {"tojson", f_tojson},        {"string", f_string},
        {"int", f_int},           {"float", f_float},          {"list", f_list},
        {"map", f_map},           {"select", f_select},        {"reject", f_reject},
        {"selectattr", f_selectattr}, {"rejectattr", f_rejectattr}, {"unique", f_unique},
        {"sort", f_sort},         {"reverse", f_reverse},      {"dictsort", f_dictsort},
        {"items", f_items},       {"indent", f_indent},        {"safe", f_safe},
        {"escape", f_escape},     {"e", f_escape},             {"batch", f_batch},
        {"sum", f_sum},           {"min", f_min},              {"max", f_max},
        {"round", f_round},       {"abs", f_abs},              {"wordcount", f_wordcount},
        {"center", f_center},     {"format", f_format},
    };
    return table;
}

// --- tests ----------------------------------------------------------------------

Value test_arg(const Arguments& args, std::string_view test) {
    if (args.positional().empty()) fail(ErrorKind::MissingArgument, fmt::format("test '{}' needs an argument", test));
    args.check_at_most(1, fmt::format("test '{}'", test));
    return args.positional()[0];
}

std::int64_t test_integer(Renderer& r, const Value& v) {
    if (v.is_undefined()) r.fail_undefined(v);
    if (v.is_integer() || v.is_bool()) return v.as_integer();
    fail(ErrorKind::InvalidOperation, fmt::format("expected an integer, got {}", type_name(v)));
}

bool t_defined(Renderer&, const Value& v, const Arguments&) { return !v.is_undefined(); }
bool t_undefined(Renderer&, const Value& v, const Arguments&) { return v.is_undefined(); }
bool t_none(Renderer&, const Value& v, const Arguments&) { return v.is_none(); }
bool t_string(Renderer&, const Value& v, const Arguments&) { return v.is_string(); }
bool t_number(Renderer&, const Value& v, const Arguments&) { return v.is_number(); }
bool t_integer(Renderer&, const Value& v, const Arguments&) { return v.is_integer(); }
bool t_float(Renderer&, const Value& v, const Arguments&) { return v.is_float(); }
bool t_mapping(Renderer&, const Value& v, const Arguments&) { return v.is_dict(); }
bool t_iterable(Renderer&, const Value& v, const Arguments&) {
    return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
}
bool t_sequence(Renderer&, const Value& v, const Arguments&) { return v.is_string() || v.is_list() || v.is_dict(); }
bool t_boolean(Renderer&, const Value& v, const Arguments&) { return v.is_bool(); }
bool t_true(Renderer&, const Value& v, const Arguments&) { return v.is_bool() && v.as_bool(); }
bool t_false(Renderer&, const Value& v, const Arguments&) { return v.is_bool() && !v.as_bool(); }
bool t_callable(Renderer&, const Value& v, const Arguments&) { return v.is_callable(); }
bool t_escaped(Renderer&, const Value& v, const Arguments&) { return v.is_safe(); }
bool t_lower(Renderer&, const Value& v, const Arguments&) { return text::is_lower(v.str()); }
bool t_upper(Renderer&, const Value& v, const Arguments&) { return text::is_upper(v.str()); }
bool t_odd(Renderer& r, const Value& v, const Arguments&) { return (test_integer(r, v) % 2) != 0; }
bool t_even(Renderer& r, const Value& v, const Arguments&) { return (test_integer(r, v) % 2) == 0; }
bool t_divisibleby(Renderer& r, const Value& v, const Arguments& args) {
    std::int64_t d = test_integer(r, test_arg(args, "divisibleby"));
    if (d == 0) fail(ErrorKind::InvalidOperation, "integer modulo by zero");
    return test_integer(r, v) % d == 0;
}
bool t_in(Renderer& r, const Value& v, const Arguments& args) {
    Value seq = test_arg(args, "in");
    if (seq.is_string()) {
        if (!v.is_string()) {
            fail(ErrorKind::InvalidOperation,
                 fmt::format("'in <string>' requires string as left operand, not {}", type_name(v)));
        }
        return seq.as_string().find(v.as_string()) != std::string_view::npos;
    }
    if (seq.is_dict()) return seq.find(v) != nullptr;
    for (const Value& item : r.iterate(seq)) {
        if (item == v) return true;
    }
    return false;
}
bool t_eq(Renderer&, const Value& v, const Arguments& args) { return v == test_arg(args, "eq"); }
bool t_ne(Renderer&, const Value& v, const Arguments& args) { return !(v == test_arg(args, "ne")); }
bool t_lt(Renderer& r, const Value& v, const Arguments& args) { return r.less(v, test_arg(args, "lt")); }
bool t_gt(Renderer& r, const Value& v, const Arguments& args) { return r.less(test_arg(args, "gt"), v); }
bool t_le(Renderer& r, const Value& v, const Arguments& args) { return !r.less(test_arg(args, "le"), v); }
bool t_ge(Renderer& r, const Value& v, const Arguments& args) { return !r.less(v, test_arg(args, "ge")); }
bool t_sameas(Renderer&, const Value& v, const Arguments& args) {
    Value other = test_arg(args, "sameas");
    if (v.kind() != other.kind()) return false;
    if (v.heap() != nullptr) return v.heap() == other.heap();
    return v == other;
}

const std::unordered_map<std::string_view, TestFn>& test_table() {
    static const std::unordered_map<std::string_view, TestFn> table = {
        {"defined", t_defined},   {"undefined", t_undefined}, {"none", t_none},
        {"string", t_string},     {"number", t_number},       {"integer", t_integer},
        {"float", t_float},       {"mapping", t_mapping},     {"iterable", t_iterable},
        {"sequence", t_sequence}, {"boolean", t_boolean},     {"true", t_true},
        {"false", t_false},       {"callable", t_callable},   {"escaped", t_escaped},
        {"lower", t_lower},       {"upper", t_upper},         {"odd", t_odd},
        {"even", t_even},         {"divisibleby", t_divisibleby}, {"in", t_in},
        {"eq", t_eq},             {"equalto", t_eq},          {"==", t_eq},
        {"ne", t_ne},             {"!=", t_ne},               {"lt", t_lt},
        {"lessthan", t_lt},       {"<", t_lt},                {"gt", t_gt},
        {"greaterthan", t_gt},    {">", t_gt},                {"le", t_le},
        {"<=", t_le},             {"ge", t_ge},               {">=", t_ge},
        {"sameas", t_sameas},
    };
    return table;
}

// --- methods --------------------------------------------------------------------

constexpr std::string_view kStringMethods[] = {
    "capitalize", "count", "endswith", "find", "format", "isalnum", "isalpha", "isascii", "isdigit",
    "islower", "isnumeric", "isspace", "isupper", "join", "lower", "lstrip", "replace", "rfind",
    "rstrip", "split", "splitlines", "startswith", "strip", "title", "upper",
};
constexpr std::string_view kDictMethods[] = {"get", "items", "keys", "values"};
constexpr std::string_view kListMethods[] = {"count", "index"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    for (auto n : names) {
        if (n == name) return true;
    }
    return false;
}

std::optional<std::int64_t> optional_int(const Value& v) {
    if (v.is_undefined() || v.is_none()) return std::nullopt;
    return to_int(v, "index");
}

bool affix_match(std::string_view s, const Value& affix, const Arguments& args, bool prefix) {
    std::vector<std::size_t> offsets = text::char_offsets(s);
    auto n = static_cast<std::int64_t>(offsets.size() - 1);
    auto clamp = [n](std::int64_t i) {
        if (i < 0) i += n;
        return std::clamp<std::int64_t>(i, 0, n);
    };
    auto start = optional_int(args.get(1));
    auto end = optional_int(args.get(2));
    std::int64_t from = start ? clamp(*start) : 0;
    std::int64_t to = end ? clamp(*end) : n;
    if (from > to) return false;
    std::string_view window = s.substr(offsets[from], offsets[to] - offsets[from]);
    auto one = [&](std::string_view a) {
        return prefix ? window.substr(0, a.size()) == a
                      : (window.size() >= a.size() && window.substr(window.size() - a.size()) == a);
    };
    if (affix.is_list() && affix.is_tuple()) {
        for (const Value& a : affix.items()) {
            if (one(to_text(a, prefix ? "startswith argument" : "endswith argument"))) return true;
        }
        return false;
    }
    return one(to_text(affix, prefix ? "startswith argument" : "endswith argument"));
}

Value list_of_strings(std::vector<std::string> parts) {
    std::vector<Value> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.emplace_back(std::move(p));
    return Value::list(std::move(out));
}

std::string str_format(Renderer& r, std::string_view format, const Arguments& args);

Value string_method(Renderer& r, std::string_view s, std::string_view name, const Arguments& args) {
    auto no_args = [&] { args.check_at_most(0, fmt::format("str.{}", name)); };
    if (name == "upper") return no_args(), Value(text::upper(s));
    if (name == "lower") return no_args(), Value(text::lower(s));
    if (name == "title") return no_args(), Value(text::title(s));
    if (name == "capitalize") return no_args(), Value(text::capitalize(s));
    if (name == "isalnum") return no_args(), Value(text::is_alnum(s));
    if (name == "isalpha") return no_args(), Value(text::is_alpha(s));
    if (name == "isascii") return no_args(), Value(text::is_ascii(s));
    if (name == "isdigit") return no_args(), Value(text::is_digit(s));
    if (name == "isnumeric") return no_args(), Value(text::is_numeric(s));
    if (name == "islower") return no_args(), Value(text::is_lower(s));
    if (name == "isupper") return no_args(), Value(text::is_upper(s));
    if (name == "isspace") return no_args(), Value(text::is_all_space(s));
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        args.check_at_most(1, fmt::format("str.{}", name));
        bool left = name != "rstrip", right = name != "lstrip";
        Value chars = args.get(0);
        if (chars.is_undefined() || chars.is_none()) return Value(std::string(text::strip(s, left, right)));
        return Value(text::strip_chars(s, to_text(chars, "strip characters"), left, right));
    }
    if (name == "split") {
        args.check_at_most(2, "str.split");
        Value sep = args.get(0, "sep");
        Value max = args.get(1, "maxsplit");
        std::int64_t maxsplit = max.is_undefined() ? -1 : to_int(max, "maxsplit");
        if (sep.is_undefined() || sep.is_none()) return list_of_strings(text::split_whitespace(s, maxsplit));
        std::string_view separator = to_text(sep, "separator");
        if (separator.empty()) fail(ErrorKind::InvalidOperation, "empty separator");
        return list_of_strings(text::split(s, separator, maxsplit));
    }
    if (name == "splitlines") {
        args.check_at_most(1, "str.splitlines");
        return list_of_strings(text::splitlines(s, flag(args.get(0, "keepends"), false)));
    }
    if (name == "startswith" || name == "endswith") {
        args.check_at_most(3, fmt::format("str.{}", name));
        Value affix = args.get(0);
        if (affix.is_undefined()) fail(ErrorKind::MissingArgument, fmt::format("str.{} needs an argument", name));
        return Value(affix_match(s, affix, args, name == "startswith"));
    }
    if (name == "find" || name == "rfind") {
        args.check_at_most(3, fmt::format("str.{}", name));
        std::string_view needle = to_text(args.get(0), "substring");
        return Value(static_cast<long long>(
            text::find(s, needle, optional_int(args.get(1)), optional_int(args.get(2)), name == "rfind")));
    }
    if (name == "count") {
        args.check_at_most(1, "str.count");
        return Value(static_cast<long long>(text::count(s, to_text(args.get(0), "substring"))));
    }
    if (name == "replace") {
        args.check_at_most(3, "str.replace");
        Value count = args.get(2, "count");
        std::string out = text::replace(s, to_text(args.get(0), "old"), to_text(args.get(1), "new"),
                                        count.is_undefined() ? -1 : to_int(count, "count"));
        r.check_string_size(out.size());
        r.charge(out.size());
        return Value(std::move(out));
    }
    if (name == "join") {
        args.check_at_most(1, "str.join");
        std::string out;
        std::size_t index = 0;
        for (const Value& item : r.iterate(args.get(0))) {
            if (!item.is_string()) {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("sequence item {}: expected str instance, {} found", index, type_name(item)));
            }
            if (index++ > 0) out += s;
            out += item.as_string();
        }
        r.check_string_size(out.size());
        r.charge(out.size());
        return Value(std::move(out));
    }
    if (name == "format") return Value(str_format(r, s, args));
    fail(ErrorKind::UnknownMethod, fmt::format("str object has no method named {}", name));
}

Value dict_method(Renderer&, const Value& d, std::string_view name, const Arguments& args) {
    if (name == "get") {
        args.check_at_most(2, "dict.get");
        if (args.positional().empty()) fail(ErrorKind::MissingArgument, "dict.get needs a key");
        if (const Value* v = d.find(args.positional()[0])) return *v;
        Value fallback = args.get(1);
        return fallback.is_undefined() ? Value::none() : fallback;
    }
    args.check_at_most(0, fmt::format("dict.{}", name));
    std::vector<Value> out;
    out.reserve(d.entries().size());
    for (const auto& e : d.entries()) {
        if (name == "items") {
            out.push_back(Value::tuple({e.key, e.value}));
        } else if (name == "keys") {
            out.push_back(e.key);
        } else {
            out.push_back(e.value);
        }
    }
    return Value::list(std::move(out));
}

Value list_method(Renderer&, const Value& l, std::string_view name, const Arguments& args) {
    args.check_at_most(1, fmt::format("list.{}", name));
    if (args.positional().empty()) fail(ErrorKind::MissingArgument, fmt::format("list.{} needs an argument", name));
    const Value& x = args.positional()[0];
    auto items = l.items();
    if (name == "count") {
        return Value(static_cast<long long>(std::count(items.begin(), items.end(), x)));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == x) return Value(static_cast<long long>(i));
    }
    fail(ErrorKind::InvalidOperation, fmt::format("{} is not in list", x.repr()));
}

// --- str.format -----------------------------------------------------------------

std::string apply_format_spec(const Value& v, std::string_view spec) {
    if (spec.empty()) return v.str();
    // Widths and precisions stay far below anything that could exhaust memory.
    for (std::size_t i = 0; i < spec.size();) {
        std::size_t j = i;
        while (j < spec.size() && std::isdigit(static_cast<unsigned char>(spec[j]))) ++j;
        if (j - i > 5) fail(ErrorKind::LimitExceeded, fmt::format("format width or precision too large in '{}'", spec));
        i = j + 1;
    }
    // Split [[fill]align][sign][#][0][width][,][.precision][type]
    char type = 0;
    std::string body(spec);
    if (!body.empty() && std::isalpha(static_cast<unsigned char>(body.back())) ) {
        type = body.back();
        body.pop_back();
    } else if (!body.empty() && body.back() == '%') {
        type = '%';
        body.pop_back();
    }
    try {
        if (type == 0 || type == 's') {
            if (v.is_string() || type == 's' || !v.is_number()) {
                std::string s = v.str();
                std::string f = "{:" + body + "}";
                return fmt::format(fmt::runtime(f), s);
            }
            if (v.is_float()) {
                std::string s = v.str();
                std::string f = "{:>" + std::string(body.find_first_of("<>^=") == std::string::npos ? body : "") + "}";
                if (body.find_first_of("<>^=") != std::string::npos) f = "{:" + body + "}";
                if (body.find('.') != std::string::npos) {
                    return fmt::format(fmt::runtime("{:" + body + "g}"), v.as_float());
                }
                return fmt::format(fmt::runtime(f), s);
            }
            return fmt::format(fmt::runtime("{:" + body + "}"), static_cast<long long>(v.as_integer()));
        }
        if (type == '%') {
            if (!v.is_number()) fail(ErrorKind::InvalidOperation, "'%' format needs a number");
            std::string b = body.find('.') == std::string::npos ? body + ".6" : body;
            return fmt::format(fmt::runtime("{:" + b + "f}"), v.as_float() * 100.0) + "%";
        }
        std::string f = "{:" + body + std::string(1, type) + "}";
        if (std::string_view("dxXobc").find(type) != std::string_view::npos) {
            if (!(v.is_integer() || v.is_bool())) {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("unknown format code '{}' for object of type '{}'", type, type_name(v)));
            }
            return fmt::format(fmt::runtime(f), static_cast<long long>(v.as_integer()));
        }
        if (std::string_view("eEfFgG").find(type) != std::string_view::npos) {
            if (!v.is_number()) {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("unknown format code '{}' for object of type '{}'", type, type_name(v)));
            }
            return fmt::format(fmt::runtime(f), v.as_float());
        }
    } catch (const fmt::format_error& e) {
        fail(ErrorKind::InvalidOperation, fmt::format("invalid format specifier '{}'", spec));
    }
    fail(ErrorKind::InvalidOperation, fmt::format("invalid format specifier '{}'", spec));
}

std::string str_format(Renderer& r, std::string_view format, const Arguments& args) {
    std::string out;
    std::size_t auto_index = 0;
    bool used_auto = false, used_manual = false;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            fail(ErrorKind::InvalidOperation, "Single '}' encountered in format string");
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        std::size_t close = format.find('}', i);
        if (close == std::string_view::npos) fail(ErrorKind::InvalidOperation, "Single '{' encountered in format string");
        std::string_view field = format.substr(i + 1, close - i - 1);
        i = close + 1;
        std::string_view spec, conversion;
        if (auto colon = field.find(':'); colon != std::string_view::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        if (auto bang = field.find('!'); bang != std::string_view::npos) {
            conversion = field.substr(bang + 1);
            field = field.substr(0, bang);
        }
        std::size_t name_end = field.find_first_of(".[");
        std::string_view name = field.substr(0, name_end);
        Value v;
        if (name.empty()) {
            if (used_manual) {
                fail(ErrorKind::InvalidOperation,
                     "cannot switch from manual field specification to automatic field numbering");
            }
            used_auto = true;
            if (auto_index >= args.positional().size()) {
                fail(ErrorKind::InvalidOperation, fmt::format("Replacement index {} out of range", auto_index));
            }
            v = args.positional()[auto_index++];
        } else if (std::isdigit(static_cast<unsigned char>(name[0]))) {
            if (used_auto) {
                fail(ErrorKind::InvalidOperation,
                     "cannot switch from automatic field numbering to manual field specification");
            }
            used_manual = true;
            std::size_t index = static_cast<std::size_t>(std::strtoull(std::string(name).c_str(), nullptr, 10));
            if (index >= args.positional().size()) {
                fail(ErrorKind::InvalidOperation, fmt::format("Replacement index {} out of range", index));
            }
            v = args.positional()[index];
        } else {
            const Value* kw = args.keyword(name);
            if (kw == nullptr) fail(ErrorKind::InvalidOperation, fmt::format("KeyError: '{}'", name));
            v = *kw;
        }
        // .attr and [key] parts.
        std::string_view rest = name_end == std::string_view::npos ? std::string_view() : field.substr(name_end);
        while (!rest.empty()) {
            if (rest[0] == '.') {
                std::size_t end = rest.find_first_of(".[", 1);
                std::string_view attr = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
                v = r.attribute(v, attr);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            } else {
                std::size_t end = rest.find(']');
                if (end == std::string_view::npos) fail(ErrorKind::InvalidOperation, "Missing ']' in format string");
                std::string key(rest.substr(1, end - 1));
                char* parsed_end = nullptr;
                long long index = std::strtoll(key.c_str(), &parsed_end, 10);
                bool numeric = !key.empty() && *parsed_end == '\0';
                v = numeric ? r.item(v, Value(index)) : r.item(v, Value(key));
                rest = rest.substr(end + 1);
            }
        }
        if (conversion == "r" || conversion == "a") {
            v = Value(v.repr());
        } else if (conversion == "s") {
            v = Value(v.str());
        }
        out += apply_format_spec(v, spec);
    }
    r.check_string_size(out.size());
    r.charge(out.size());
    return out;
}

}  // namespace

// --- printf-style formatting ------------------------------------------------------

std::string percent_format(Renderer& r, std::string_view format, const Value& args) {
    std::vector<Value> values;
    const Value* mapping = nullptr;
    if (args.is_tuple()) {
        values.assign(args.items().begin(), args.items().end());
    } else if (args.is_dict()) {
        mapping = &args;
    } else {
        values.push_back(args);
    }
    std::size_t next = 0;
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        ++i;
        if (i >= format.size()) fail(ErrorKind::InvalidOperation, "incomplete format");
        if (format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Value v;
        bool have_value = false;
        if (format[i] == '(') {
            std::size_t close = format.find(')', i);
            if (close == std::string_view::npos) fail(ErrorKind::InvalidOperation, "incomplete format key");
            std::string_view key = format.substr(i + 1, close - i - 1);
            if (mapping == nullptr) fail(ErrorKind::InvalidOperation, "format requires a mapping");
            const Value* found = mapping->find(key);
            if (found == nullptr) fail(ErrorKind::InvalidOperation, fmt::format("KeyError: '{}'", key));
            v = *found;
            have_value = true;
            i = close + 1;
        }
        std::string flags;
        while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) flags += format[i++];
        auto take_value = [&]() -> Value {
            if (mapping != nullptr) return *mapping;
            if (next >= values.size()) fail(ErrorKind::InvalidOperation, "not enough arguments for format string");
            return values[next++];
        };
        std::string width, precision;
        if (i < format.size() && format[i] == '*') {
            width = std::to_string(to_int(take_value(), "* width"));
            ++i;
        } else {
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) width += format[i++];
        }
        bool has_precision = false;
        if (i < format.size() && format[i] == '.') {
            has_precision = true;
            ++i;
            if (i < format.size() && format[i] == '*') {
                precision = std::to_string(to_int(take_value(), "* precision"));
                ++i;
            } else {
                while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) precision += format[i++];
            }
            if (precision.empty()) precision = "0";
        }
        while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
        if (i >= format.size()) fail(ErrorKind::InvalidOperation, "incomplete format");
        char type = format[i++];
        if (!have_value) v = take_value();
        // Widths and precisions beyond the output limit are refused before use.
        auto bounded = [&](const std::string& digits) -> std::size_t {
            if (digits.size() > 12) r.check_string_size(std::numeric_limits<std::size_t>::max());
            std::size_t n = digits.empty() ? 0 : static_cast<std::size_t>(std::stoull(digits));
            r.check_string_size(n);
            return n;
        };
        if (!width.empty() && width[0] == '-') {
            flags += '-';
            width.erase(0, 1);
        }
        if (!precision.empty() && precision[0] == '-') precision.clear();
        bounded(width);
        bounded(precision);
        auto printf_piece = [&](const std::string& spec, auto value) {
            int needed = std::snprintf(nullptr, 0, spec.c_str(), value);
            if (needed < 0) fail(ErrorKind::InvalidOperation, "invalid format");
            r.check_string_size(static_cast<std::size_t>(needed));
            std::string buf(static_cast<std::size_t>(needed) + 1, '\0');
            std::snprintf(buf.data(), buf.size(), spec.c_str(), value);
            buf.pop_back();
            return buf;
        };
        std::string piece;
        switch (type) {
            case 's':
            case 'r':
            case 'a': {
                std::string s = type == 's' ? v.str() : v.repr();
                if (has_precision) s = s.substr(0, text::byte_offset(s, bounded(precision)));
                std::size_t w = bounded(width);
                std::size_t len = text::char_count(s);
                if (len < w) {
                    if (flags.find('-') != std::string::npos) {
                        s.append(w - len, ' ');
                    } else {
                        s.insert(0, w - len, ' ');
                    }
                }
                piece = std::move(s);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c': {
                if (!v.is_number()) {
                    fail(ErrorKind::InvalidOperation,
                         fmt::format("%{} format: a real number is required, not {}", type, type_name(v)));
                }
                long long n = v.is_float() ? static_cast<long long>(v.as_float()) : static_cast<long long>(v.as_integer());
                if (type == 'c') {
                    text::append_utf8(piece, static_cast<char32_t>(n));
                    break;
                }
                char conv = type == 'i' || type == 'u' ? 'd' : type;
                std::string spec = "%" + flags + width + (has_precision ? "." + precision : "") + "ll" + conv;
                piece = printf_piece(spec, n);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': {
                if (!v.is_number()) {
                    fail(ErrorKind::InvalidOperation, fmt::format("must be real number, not {}", type_name(v)));
                }
                std::string spec = "%" + flags + width + (has_precision ? "." + precision : "") + type;
                piece = printf_piece(spec, v.as_float());
                break;
            }
            default:
                fail(ErrorKind::InvalidOperation,
                     fmt::format("unsupported format character '{}' (0x{:x})", type, static_cast<int>(type)));
        }
        out += piece;
    }
    if (mapping == nullptr && next < values.size()) {
        fail(ErrorKind::InvalidOperation, "not all arguments converted during string formatting");
    }
    r.check_string_size(out.size());
    r.charge(out.size());
    return out;
}

// --- lookup -----------------------------------------------------------------------

FilterFn find_filter(std::string_view name) {
    const auto& table = filter_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

TestFn find_test(std::string_view name) {
    const auto& table = test_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

bool has_method(const Value& receiver, std::string_view name) {
    switch (receiver.kind()) {
        case Kind::String: return listed(kStringMethods, name);
        case Kind::Dict: return listed(kDictMethods, name);
        case Kind::List: return listed(kListMethods, name);
        default: return false;
    }
}

Value call_method(Renderer& r, const Value& receiver, std::string_view name, const Arguments& args) {
    switch (receiver.kind()) {
        case Kind::String: return string_method(r, receiver.as_string(), name, args);
        case Kind::Dict:
            if (listed(kDictMethods, name)) return dict_method(r, receiver, name, args);
            break;
        case Kind::List:
            if (listed(kListMethods, name)) return list_method(r, receiver, name, args);
            break;
        default: break;
    }
    fail(ErrorKind::UnknownMethod, fmt::format("{} object has no method named {}", type_name(receiver), name));
}

Value bound_method(Value receiver, std::string_view name) {
    return Value::from_object(new BoundMethod(std::move(receiver), name), true);
}

Value global(std::string_view name) {
    if (name == "range") return Value::from_object(new BuiltinFunction("range", fn_range), true);
    if (name == "namespace") return Value::from_object(new BuiltinFunction("namespace", fn_namespace), true);
    if (name == "dict") return Value::from_object(new BuiltinFunction("dict", fn_dict), true);
    return Value();
}

}  // namespace jinja::builtins
