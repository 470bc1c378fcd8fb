#include "velto-nimbrel-mcp/messages.hpp"

#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"

namespace velto_nimbrel_mcp {

std::pair<std::uint64_t, json::Value> build_request(const RequestCounter& counter, const std::string& method,
                                                    json::Value params) {
    const std::uint64_t id = counter->fetch_add(1);
    json::Object request;
    request.append("jsonrpc", "2.0");
    request.append("id", json::Value(static_cast<unsigned long long>(id)));
    request.append("method", method);
    request.append("params", params.is_null() ? json::Value(json::Object()) : std::move(params));
    return {id, json::Value(std::move(request))};
}

json::Value initialized_notification() {
    json::Object n;
    n.append("jsonrpc", "2.0");
    n.append("method", "notifications/initialized");
    return json::Value(std::move(n));
}

json::Value initialize_params() {
    json::Object capabilities;
    capabilities.append("tools", json::Value(json::Object()));
    json::Object info;
    info.append("name", "nimbrel");
    info.append("version", "0.8.2");
    json::Object params;
    params.append("protocolVersion", "2025-11-25");
    params.append("capabilities", json::Value(std::move(capabilities)));
    params.append("clientInfo", json::Value(std::move(info)));
    return json::Value(std::move(params));
}

json::Value check_rpc_response(json::Value reply) {
    if (reply.is_object()) {
        if (const json::Value* error = reply.find("error")) throw base::Error("MCP server error: " + json::write(*error));
        if (json::Value* result = reply.find("result")) return std::move(*result);
    }
    throw base::Error("No result in MCP response");
}

bool replies_to(const json::Value& message, std::uint64_t id) {
    const json::Value* got = message.find("id");
    return got && got->type() == json::Value::Type::Unsigned && got->as_u64() == id;
}

}  // namespace velto_nimbrel_mcp
