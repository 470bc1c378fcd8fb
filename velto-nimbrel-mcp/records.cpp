#include "velto-nimbrel-mcp/records.hpp"

#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

namespace velto_nimbrel_mcp {
namespace {

[[noreturn]] void fail(const std::string& message) { throw base::Error(message); }

std::string describe(const json::Value& v) {
    switch (v.type()) {
        case json::Value::Type::Null: return "null";
        case json::Value::Type::Bool: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
        case json::Value::Type::Unsigned: return fmt::format("integer `{}`", v.as_u64());
        case json::Value::Type::Signed: return fmt::format("integer `{}`", v.as_i64());
        case json::Value::Type::Float: return fmt::format("floating point `{}`", json::format_float(v.as_f64()));
        case json::Value::Type::String: return "string " + json::quote(v.as_string());
        case json::Value::Type::Array: return "sequence";
        case json::Value::Type::Object: return "map";
    }
    return "value";
}

[[noreturn]] void wrong_kind(const json::Value& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// The members of a record, by key (object form) or by position (array form).
class Fields {
public:
    Fields(const json::Value& value, std::string_view expectation, std::string_view array_text, std::size_t count)
        : array_text_(array_text), count_(count) {
        if (value.is_object()) {
            object_ = &value.as_object();
        } else if (value.is_array()) {
            array_ = &value.as_array();
            if (array_->size() > count_)
                fail(fmt::format("invalid length {}, expected fewer elements in array", array_->size()));
        } else {
            wrong_kind(value, expectation);
        }
    }
    // Positional members after a leading element (the "type" of a content item).
    Fields(std::span<const json::Value> elements, std::string_view array_text, std::size_t count)
        : elements_(elements), positional_(true), array_text_(array_text), count_(count) {
        if (elements.size() > count_) fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    }
    Fields(const json::Object& object, std::string_view array_text, std::size_t count)
        : object_(&object), array_text_(array_text), count_(count) {}

    // Null when absent; absent required members fail.
    const json::Value* get(std::size_t pos, std::string_view key, bool required) const {
        const json::Value* found = nullptr;
        std::size_t size = 0;
        if (object_) {
            found = object_->find(key);
        } else {
            const std::span<const json::Value> items = positional_ ? elements_ : std::span<const json::Value>(*array_);
            size = items.size();
            if (pos < size) found = &items[pos];
        }
        if (!found && required) {
            if (object_) fail(fmt::format("missing field `{}`", key));
            fail(fmt::format("invalid length {}, expected {}", size, array_text_));
        }
        return found;
    }

    std::string text(std::size_t pos, std::string_view key) const {
        const json::Value* v = get(pos, key, true);
        if (!v->is_string()) wrong_kind(*v, "a string");
        return v->as_string();
    }
    std::optional<std::string> optional_text(std::size_t pos, std::string_view key) const {
        const json::Value* v = get(pos, key, false);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) wrong_kind(*v, "a string");
        return v->as_string();
    }
    // A list member: empty when absent; null is refused like any non-array.
    const json::Array* list(std::size_t pos, std::string_view key) const {
        const json::Value* v = get(pos, key, false);
        if (!v) return nullptr;
        if (!v->is_array()) wrong_kind(*v, "a sequence");
        return &v->as_array();
    }
    const json::Value* optional(std::size_t pos, std::string_view key) const {
        const json::Value* v = get(pos, key, false);
        return v && !v->is_null() ? v : nullptr;
    }

private:
    const json::Object* object_ = nullptr;
    const json::Array* array_ = nullptr;
    std::span<const json::Value> elements_;
    bool positional_ = false;
    std::string_view array_text_;
    std::size_t count_;
};

template <std::size_t N>
std::size_t variant_index(const json::Value& v, const std::array<std::string_view, N>& names, std::string_view expected) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.as_string();
    } else if (v.is_object() && v.as_object().size() == 1 && v.as_object().at_index(0).second.is_null()) {
        name = &v.as_object().at_index(0).first;
    } else if (v.is_object() && v.as_object().size() == 1) {
        wrong_kind(v.as_object().at_index(0).second, "unit variant");
    } else {
        wrong_kind(v, expected);
    }
    for (std::size_t i = 0; i < N; ++i)
        if (*name == names[i]) return i;
    std::string list;
    for (std::size_t i = 0; i < N; ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
    fail(fmt::format("unknown variant `{}`, expected one of {}", *name, list));
}

constexpr std::array<std::string_view, 3> kContentKinds{"text", "image", "resource"};

McpContent read_content_kind(std::size_t kind, const Fields& fields) {
    switch (kind) {
        case 0: return {McpContent::Text{fields.text(0, "text")}};
        case 1: return {McpContent::Image{fields.text(0, "data"), fields.text(1, "mimeType")}};
        default: return {McpContent::Resource{McpResourceReference::from_json(*fields.get(0, "resource", true))}};
    }
}

constexpr std::array<std::string_view, 3> kContentArrays{"struct variant McpContent::Text with 1 element",
                                                         "struct variant McpContent::Image with 2 elements",
                                                         "struct variant McpContent::Resource with 1 element"};
constexpr std::array<std::size_t, 3> kContentCounts{1, 2, 1};

}  // namespace

McpResourceReference McpResourceReference::from_json(const json::Value& value) {
    const Fields f(value, "struct McpResourceReference", "struct McpResourceReference with 2 elements", 2);
    McpResourceReference out;
    out.uri = f.text(0, "uri");
    if (value.is_array()) f.get(1, "text", true);
    out.text = f.optional_text(1, "text");
    return out;
}

McpContent McpContent::from_json(const json::Value& value) {
    if (value.is_object()) {
        const json::Value* type = value.find("type");
        if (!type) fail("missing field `type`");
        if (!type->is_string()) wrong_kind(*type, "variant identifier");
        const std::size_t kind = variant_index(*type, kContentKinds, "variant identifier");
        return read_content_kind(kind, Fields(value.as_object(), kContentArrays[kind], kContentCounts[kind]));
    }
    if (value.is_array()) {
        const json::Array& a = value.as_array();
        if (a.empty()) fail("missing field `type`");
        if (!a[0].is_string()) wrong_kind(a[0], "variant identifier");
        const std::size_t kind = variant_index(a[0], kContentKinds, "variant identifier");
        return read_content_kind(
            kind, Fields(std::span<const json::Value>(a).subspan(1), kContentArrays[kind], kContentCounts[kind]));
    }
    wrong_kind(value, "internally tagged enum McpContent");
}

McpToolResult McpToolResult::from_json(const json::Value& value) {
    const Fields f(value, "struct McpToolResult", "struct McpToolResult with 2 elements", 2);
    McpToolResult out;
    const json::Value* content = f.get(0, "content", true);
    if (!content->is_array()) wrong_kind(*content, "a sequence");
    for (const json::Value& item : content->as_array()) out.content.push_back(McpContent::from_json(item));
    if (value.is_array()) f.get(1, "isError", true);
    if (const json::Value* e = f.optional(1, "isError")) {
        if (!e->is_bool()) wrong_kind(*e, "a boolean");
        out.is_error = e->as_bool();
    }
    return out;
}

std::string McpToolResult::to_text() const {
    std::string out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (i) out += '\n';
        const auto& kind = content[i].kind;
        if (const auto* t = std::get_if<McpContent::Text>(&kind)) {
            out += t->text;
        } else if (const auto* img = std::get_if<McpContent::Image>(&kind)) {
            out += "[Image: " + img->mime_type + "]";
        } else {
            const auto& r = std::get<McpContent::Resource>(kind).resource;
            out += r.text ? *r.text : "[Resource: " + r.uri + "]";
        }
    }
    return out;
}

Annotations Annotations::from_json(const json::Value& value) {
    const Fields f(value, "struct Annotations", "struct Annotations with 3 elements", 3);
    Annotations out;
    if (const json::Array* audience = f.list(0, "audience"))
        for (const json::Value& r : *audience)
            out.audience.push_back(static_cast<Role>(variant_index(r, std::array<std::string_view, 2>{"assistant", "user"}, "enum Role")));
    out.last_modified = f.optional_text(1, "lastModified");
    if (const json::Value* p = f.optional(2, "priority")) {
        if (!p->is_number()) wrong_kind(*p, "f64");
        out.priority = p->as_f64();
    }
    return out;
}

Icon Icon::from_json(const json::Value& value) {
    const Fields f(value, "struct Icon", "struct Icon with 4 elements", 4);
    Icon out;
    out.mime_type = f.optional_text(0, "mimeType");
    if (const json::Array* sizes = f.list(1, "sizes"))
        for (const json::Value& s : *sizes) {
            if (!s.is_string()) wrong_kind(s, "a string");
            out.sizes.push_back(s.as_string());
        }
    out.src = f.text(2, "src");
    if (const json::Value* t = f.optional(3, "theme"))
        out.theme = static_cast<IconTheme>(variant_index(*t, std::array<std::string_view, 2>{"dark", "light"}, "enum IconTheme"));
    return out;
}

Resource Resource::from_json(const json::Value& value) {
    const Fields f(value, "struct Resource", "struct Resource with 9 elements", 9);
    Resource out;
    if (const json::Value* a = f.optional(0, "annotations")) out.annotations = Annotations::from_json(*a);
    out.description = f.optional_text(1, "description");
    if (const json::Array* icons = f.list(2, "icons"))
        for (const json::Value& i : *icons) out.icons.push_back(Icon::from_json(i));
    if (const json::Value* m = f.optional(3, "_meta")) {
        if (!m->is_object()) wrong_kind(*m, "a map");
        out.meta = m->as_object();
    }
    out.mime_type = f.optional_text(4, "mimeType");
    out.name = f.text(5, "name");
    if (const json::Value* s = f.optional(6, "size")) {
        if (!s->is_integer()) wrong_kind(*s, "i64");
        if (s->type() == json::Value::Type::Unsigned && s->as_u64() > static_cast<std::uint64_t>(INT64_MAX))
            fail(fmt::format("invalid value: integer `{}`, expected i64", s->as_u64()));
        out.size = s->as_i64();
    }
    out.title = f.optional_text(7, "title");
    out.uri = f.text(8, "uri");
    return out;
}

}  // namespace velto_nimbrel_mcp
