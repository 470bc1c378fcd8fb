#include "velto-nimbrel-core/tools/tool.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::tools {

Tool tool_from_json(const json::Value& value) {
    if (!value.is_object()) throw base::Error("A tool definition must be a JSON object");
    if (const json::Value* type = value.find("type"); type != nullptr && !(type->is_string() && type->as_string() == "function"))
        throw base::Error("A tool definition must have the type `function`");
    const json::Value* function = value.find("function");
    if (function == nullptr || !function->is_object()) throw base::Error("A tool definition must have a `function` object");
    Tool tool;
    const json::Value* name = function->find("name");
    if (name == nullptr || !name->is_string()) throw base::Error("A tool function must have a string `name`");
    tool.function.name = name->as_string();
    if (const json::Value* d = function->find("description"); d != nullptr && !d->is_null()) {
        if (!d->is_string()) throw base::Error("A tool function's `description` must be a string");
        tool.function.description = d->as_string();
    }
    if (const json::Value* p = function->find("parameters"); p != nullptr && !p->is_null()) {
        if (!p->is_object()) throw base::Error("A tool function's `parameters` must be a JSON object");
        tool.function.parameters = *p;
    }
    if (const json::Value* s = function->find("strict"); s != nullptr && !s->is_null()) {
        if (!s->is_bool()) throw base::Error("A tool function's `strict` must be a boolean");
        tool.function.strict = s->as_bool();
    }
    return tool;
}

std::vector<Tool> tools_from_json(const std::vector<json::Value>& values) {
    std::vector<Tool> out;
    out.reserve(values.size());
    for (const json::Value& v : values) out.push_back(tool_from_json(v));
    return out;
}

json::Value tool_to_json(const Tool& tool) {
    json::Object function;
    function.set("description", tool.function.description ? json::Value(*tool.function.description) : json::Value());
    function.set("name", tool.function.name);
    function.set("parameters", tool.function.parameters ? *tool.function.parameters : json::Value());
    if (tool.function.strict) function.set("strict", *tool.function.strict);
    json::Object out;
    out.set("type", "function");
    out.set("function", json::Value(std::move(function)));
    return json::Value(std::move(out));
}

}  // namespace velto_nimbrel_core::tools
