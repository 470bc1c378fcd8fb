#include "velto-nimbrel-core/tools/grammar.hpp"

#include "platform/base/strings.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-mcp/tools.hpp"

namespace velto_nimbrel_core::tools {
namespace {

json::Value generic_object() { return json::Value::object({{"type", "object"}}); }

bool usable(const ToolCallingMatcher& m) {
    return m.tool_choice().kind != ToolChoice::Kind::None && m.tools() != nullptr;
}

}  // namespace

std::optional<constraint::GrammarSet> family_tool_call_grammar(const ToolCallingMatcher& matcher, std::string_view text) {
    if (!usable(matcher)) return std::nullopt;
    for (const auto& parser : tool_call_parsers()) {
        if (!parser->detect(text)) continue;
        if (parser->format() == ToolCallFormat::DeepSeek && !base::contains(text, "```json\n")) return std::nullopt;
        return parser->grammar(*matcher.tools(), text);
    }
    return std::nullopt;
}

std::optional<constraint::GrammarSet> named_tool_arguments_grammar(const ToolCallingMatcher& matcher,
                                                                   std::optional<std::string_view> name) {
    if (!usable(matcher)) return std::nullopt;
    if (name && name->size() > 9 && name->starts_with("functions.")) name = name->substr(10);
    json::Value schema = generic_object();
    if (name) {
        for (const Tool& tool : *matcher.tools()) {
            if (tool.function.name != *name) continue;
            if (auto strict = velto_nimbrel_mcp::strict_parameters_schema(tool)) schema = std::move(*strict);
            break;
        }
    }
    constraint::GrammarSet set;
    set.entries.push_back(constraint::GrammarEntry{std::nullopt, std::nullopt, json::write(schema), std::nullopt});
    return set;
}

constraint::GrammarSet build_tool_call_grammar(std::string_view lark_start, const std::vector<Tool>& tools,
                                               std::string_view argument_key, bool as_list) {
    const std::string key(argument_key);
    auto required = [&] { return json::Value::array({"name", key}); };
    json::Value call;
    const bool any_strict = std::any_of(tools.begin(), tools.end(), [](const Tool& t) { return t.is_strict(); });
    if (any_strict) {
        json::Array branches;
        for (const Tool& tool : tools) {
            json::Object properties;
            properties.set("name", json::Value::object({{"const", tool.function.name}}));
            properties.set(key, velto_nimbrel_mcp::strict_parameters_schema(tool).value_or(generic_object()));
            json::Object branch;
            branch.set("type", "object");
            branch.set("properties", json::Value(std::move(properties)));
            branch.set("required", required());
            branches.push_back(json::Value(std::move(branch)));
        }
        call = json::Value::object({{"anyOf", json::Value(std::move(branches))}});
    } else {
        json::Array names;
        for (const Tool& tool : tools) names.emplace_back(tool.function.name);
        json::Object properties;
        properties.set("name", json::Value::object({{"type", "string"}, {"enum", json::Value(std::move(names))}}));
        properties.set(key, generic_object());
        json::Object schema;
        schema.set("type", "object");
        schema.set("properties", json::Value(std::move(properties)));
        schema.set("required", required());
        call = json::Value(std::move(schema));
    }
    if (as_list) call = json::Value::object({{"type", "array"}, {"items", std::move(call)}, {"minItems", 1}});
    constraint::GrammarSet set;
    set.entries.push_back(constraint::GrammarEntry{"lark_grammar", std::string(lark_start), std::nullopt, std::nullopt});
    set.entries.push_back(constraint::GrammarEntry{"json_body", std::nullopt, json::write(call), std::nullopt});
    return set;
}

}  // namespace velto_nimbrel_core::tools
