#include "velto-nimbrel-mcp/tools.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace velto_nimbrel_mcp {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_mcp::tools";

json::Value generic_object() { return json::Value::object({{"type", "object"}}); }

}  // namespace

std::optional<json::Value> strict_parameters_schema(const velto_nimbrel_core::tools::Tool& tool) {
    if (!tool.is_strict()) return std::nullopt;
    const std::string& name = tool.function.name;
    if (!tool.function.parameters || !tool.function.parameters->is_object()) {
        PV_WARN(
            "Tool `{}` has strict: true but no parameters schema defined. Cannot enforce strict mode \xE2\x80\x94 "
            "falling back to generic object schema.",
            name);
        return generic_object();
    }
    json::Object schema;
    for (const auto& [key, value] : tool.function.parameters->as_object()) {
        try {
            (void)json::write(value);  // a value without a JSON form fails here
        } catch (const std::exception& e) {
            PV_WARN("Failed to serialize parameters for strict tool `{}`: {}. Falling back to generic object schema.",
                    name, e.what());
            return generic_object();
        }
        schema.set(key, value);
    }
    return json::Value(std::move(schema));
}

}  // namespace velto_nimbrel_mcp
