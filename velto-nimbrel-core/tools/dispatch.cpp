#include "velto-nimbrel-core/tools/dispatch.hpp"

#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace velto_nimbrel_core::tools {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::engine::tool_dispatch";

std::string status_object(const std::string& error, const std::string& tool, const char* status) {
    json::Object out;
    out.append("error", error);
    out.append("tool", tool);
    out.append("status", status);
    return json::write(json::Value(std::move(out)));
}

}  // namespace

std::string run_custom_tool(const std::map<std::string, RegisteredTool>& tools, const FunctionCall& call) {
    const auto it = tools.find(call.name);
    if (it == tools.end() || !it->second.callback) {
        PV_ERROR("Tool `{}` not found in registered callbacks.", call.name);
        return status_object("Tool `" + call.name + "` is not registered.", call.name, "not_found");
    }
    try {
        return it->second.callback->call(call);
    } catch (const base::Error& e) {
        PV_ERROR("Tool `{}` execution failed: {}", call.name, e.what());
        return status_object(e.what(), call.name, "failed");
    }
}

}  // namespace velto_nimbrel_core::tools
