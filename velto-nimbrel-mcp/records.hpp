#pragma once
// The records read from servers' replies: a tool result with its content
// items, and listed resources with their icons and annotations. Each reader
// takes the object form or the positional (array) form and throws
// base::Error with the JSON reader's wording.

#include "platform/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_mcp {

struct McpResourceReference {
    std::string uri;
    std::optional<std::string> text;
    static McpResourceReference from_json(const json::Value& value);
};

struct McpContent {
    struct Text {
        std::string text;
    };
    struct Image {
        std::string data;
        std::string mime_type;
    };
    struct Resource {
        McpResourceReference resource;
    };
    std::variant<Text, Image, Resource> kind;
    static McpContent from_json(const json::Value& value);
};

struct McpToolResult {
    std::vector<McpContent> content;
    std::optional<bool> is_error;
    static McpToolResult from_json(const json::Value& value);
    // The items' texts, one per line.
    std::string to_text() const;
};

enum class Role { Assistant, User };
enum class IconTheme { Dark, Light };

struct Annotations {
    std::vector<Role> audience;
    std::optional<std::string> last_modified;
    std::optional<double> priority;
    static Annotations from_json(const json::Value& value);
};

struct Icon {
    std::optional<std::string> mime_type;
    std::vector<std::string> sizes;
    std::string src;
    std::optional<IconTheme> theme;
    static Icon from_json(const json::Value& value);
};

struct Resource {
    std::optional<Annotations> annotations;
    std::optional<std::string> description;
    std::vector<Icon> icons;
    std::optional<json::Object> meta;
    std::optional<std::string> mime_type;
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::string> title;
    std::string uri;
    static Resource from_json(const json::Value& value);
};

}  // namespace velto_nimbrel_mcp
