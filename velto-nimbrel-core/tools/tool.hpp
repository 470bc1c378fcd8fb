#pragma once
// The tools a chat request offers and how the model may use them.

#include "platform/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::tools {

enum class ToolCallType : std::uint8_t { Function };

struct ToolFunction {
    std::string name;  // calls match it byte for byte
    std::optional<std::string> description;
    // The JSON schema of the arguments (an object), when given.
    std::optional<json::Value> parameters;
    // Only an explicit true makes the tool strict.
    std::optional<bool> strict;
};

struct Tool {
    ToolCallType type = ToolCallType::Function;
    ToolFunction function;

    bool is_strict() const { return function.strict == true; }
};

struct ToolChoice {
    enum class Kind : std::uint8_t { None, Auto, Tool };
    Kind kind = Kind::Auto;
    std::optional<Tool> tool;  // Kind::Tool

    static ToolChoice none() { return {Kind::None, std::nullopt}; }
    static ToolChoice automatic() { return {Kind::Auto, std::nullopt}; }
    static ToolChoice required(Tool t) { return {Kind::Tool, std::move(t)}; }
};

// {"type": "function", "function": {"name", "description", "parameters", "strict"}};
// throws base::Error naming what is wrong.
Tool tool_from_json(const json::Value& value);
std::vector<Tool> tools_from_json(const std::vector<json::Value>& values);
// The definition as chat templates see it: "description" and "parameters"
// null when absent, "strict" only when given.
json::Value tool_to_json(const Tool& tool);

}  // namespace velto_nimbrel_core::tools
