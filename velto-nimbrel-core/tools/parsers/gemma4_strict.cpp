#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "platform/base/strings.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/tools/text.hpp"
#include "velto-nimbrel-mcp/tools.hpp"

namespace velto_nimbrel_core::tools::parsers {
namespace {

constexpr std::string_view kGenericGrammar[] = {
    R"(args: pair ("," pair)* |)",
    R"(pair: KEY ":" value)",
    R"(KEY: /[a-zA-Z_][a-zA-Z0-9_]*/)",
    R"(value: gemma_string | number | "true" | "false" | "null" | array | object)",
    R"(gemma_string: <|"|> /[^<]*/ <|"|>)",
    R"(number: /-?(0|[1-9][0-9]*)(\.[0-9]+)?/)",
    R"(array: "[" (value ("," value)*)? "]")",
    R"(object: "{" (pair ("," pair)*)? "}")",
};

constexpr std::string_view kFixedRules[] = {
    R"(gemma_string: <|"|> /[^<]*/ <|"|>)",
    R"(number: /-?(0|[1-9][0-9]*)(\.[0-9]+)?/)",
    R"(integer: /-?(0|[1-9][0-9]*)/)",
    R"(boolean_val: "true" | "false")",
    R"(generic_args: generic_pair ("," generic_pair)* |)",
    R"(generic_pair: GKEY ":" any_value)",
    R"(GKEY: /[a-zA-Z_][a-zA-Z0-9_]*/)",
    R"(any_value: gemma_string | number | boolean_val | "null" | generic_array | generic_object)",
    R"(generic_array: "[" (any_value ("," any_value)*)? "]")",
    R"(generic_object: "{" (generic_pair ("," generic_pair)*)? "}")",
};

std::string quoted(std::string_view text) { return "\"" + escape_literal(text) + "\""; }

struct Builder {
    std::vector<std::string> rules;
    std::size_t counter = 0;

    std::string take(char prefix) { return prefix + std::to_string(counter++); }

    static bool has_properties(const json::Value& schema) {
        if (!schema.is_object()) return false;
        const json::Value* p = schema.find("properties");
        return p != nullptr && p->is_object() && !p->as_object().empty();
    }

    std::string scalar_literal(const json::Value& v) {
        if (v.is_null()) return "\"null\"";
        if (v.is_bool()) return v.as_bool() ? "\"true\"" : "\"false\"";
        return "\"" + json::write(v) + "\"";
    }

    std::string value(const json::Value& schema) {
        if (!schema.is_object()) return "any_value";
        const json::Value* alternatives = schema.find("anyOf");
        if (alternatives == nullptr) alternatives = schema.find("oneOf");
        if (alternatives != nullptr && alternatives->is_array()) {
            const std::string name = take('u');
            std::vector<std::string> parts;
            for (const json::Value& a : alternatives->as_array()) parts.push_back(value(a));
            rules.push_back(name + ": " + base::join(parts, " | "));
            return name;
        }
        if (const json::Value* e = schema.find("enum"); e != nullptr && e->is_array()) {
            const std::string name = take('e');
            std::vector<std::string> parts;
            for (const json::Value& v : e->as_array()) {
                if (v.is_string()) parts.push_back("<|\"|> " + quoted(v.as_string()) + " <|\"|>");
                else if (v.is_array() || v.is_object()) parts.push_back("any_value");
                else parts.push_back(scalar_literal(v));
            }
            rules.push_back(name + ": " + base::join(parts, " | "));
            return name;
        }
        if (const json::Value* c = schema.find("const")) {
            if (c->is_string()) {
                const std::string name = take('c');
                rules.push_back(name + ": <|\"|> " + quoted(c->as_string()) + " <|\"|>");
                return name;
            }
            if (c->is_array() || c->is_object()) return "any_value";
            return scalar_literal(*c);
        }
        if (const json::Value* t = schema.find("type"); t != nullptr && t->is_string()) {
            const std::string& type = t->as_string();
            if (type == "array") return array(schema);
            if (type == "string") return "gemma_string";
            if (type == "number") return "number";
            if (type == "integer") return "integer";
            if (type == "boolean") return "boolean_val";
            if (type == "null") return "\"null\"";
            if (type == "object") return object(schema);
        }
        return "any_value";
    }

    std::string array(const json::Value& schema) {
        const std::string name = take('r');
        const json::Value* items = schema.find("items");
        const std::string item = items != nullptr ? value(*items) : "any_value";
        rules.push_back(name + ": \"[\" (" + item + " (\",\" " + item + ")*)? \"]\"");
        return name;
    }

    std::string object(const json::Value& schema) {
        if (!has_properties(schema)) return "generic_object";
        const std::string list = properties(schema);
        const std::string name = take('o');
        rules.push_back(name + ": \"{\" " + list + " \"}\"");
        return name;
    }

    std::string properties(const json::Value& schema) {
        std::vector<std::string> required_names;
        if (const json::Value* r = schema.find("required"); r != nullptr && r->is_array())
            for (const json::Value& n : r->as_array())
                if (n.is_string()) required_names.push_back(n.as_string());
        std::vector<std::string> required, optional;
        if (const json::Value* p = schema.find("properties"); p != nullptr && p->is_object()) {
            for (const auto& [key, sub] : p->as_object()) {
                const std::string name = take('p');
                const std::string expr = value(sub);
                rules.push_back(name + ": " + quoted(key) + " \":\" " + expr);
                const bool is_required =
                    std::find(required_names.begin(), required_names.end(), key) != required_names.end();
                (is_required ? required : optional).push_back(name);
            }
        }
        const std::string name = take('a');
        std::vector<std::string> parts;
        bool first = true;
        auto add = [&](const std::string& property, bool is_required) {
            if (first) {
                parts.push_back(is_required ? property : property + "?");
                first = false;
            } else if (is_required) {
                parts.push_back("\",\"");
                parts.push_back(property);
            } else {
                const std::string w = take('w');
                rules.push_back(w + ": \",\" " + property);
                parts.push_back(w + "?");
            }
        };
        for (const std::string& p : required) add(p, true);
        for (const std::string& p : optional) add(p, false);
        rules.push_back(name + ": " + base::join(parts, " "));
        return name;
    }
};

}  // namespace

constraint::GrammarSet build_gemma4_tool_call_grammar(const std::vector<Tool>& tools) {
    std::string text;
    const bool any_strict = std::any_of(tools.begin(), tools.end(), [](const Tool& t) { return t.is_strict(); });
    if (!any_strict) {
        std::vector<std::string> names;
        for (const Tool& t : tools) names.push_back(quoted(t.function.name));
        text = "start: \"call:\" TOOL_NAME \"{\" args \"}\" <tool_call|>\nTOOL_NAME: " + base::join(names, " | ") + "\n";
        for (std::string_view line : kGenericGrammar) {
            text += line;
            text += '\n';
        }
    } else {
        Builder b;
        std::vector<std::string> starts;
        for (const Tool& tool : tools) {
            const std::string name = b.take('b');
            const std::optional<json::Value> schema = velto_nimbrel_mcp::strict_parameters_schema(tool);
            const std::string args = schema && Builder::has_properties(*schema) ? b.properties(*schema) : "generic_args";
            b.rules.push_back(name + ": \"call:\" " + quoted(tool.function.name) + " \"{\" " + args +
                              " \"}\" <tool_call|>");
            starts.push_back(name);
        }
        for (std::string_view rule : kFixedRules) b.rules.emplace_back(rule);
        text = "start: " + base::join(starts, " | ");
        for (const std::string& r : b.rules) text += "\n" + r;
    }
    constraint::GrammarSet set;
    set.entries.push_back(constraint::GrammarEntry{"lark_grammar", std::move(text), std::nullopt, std::nullopt});
    return set;
}

}  // namespace velto_nimbrel_core::tools::parsers
