#pragma once
// The JSON-RPC 2.0 messages of the tool protocol and the check of a reply.

#include "platform/json/value.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace velto_nimbrel_mcp {

using RequestCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline RequestCounter request_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

// The id taken from the counter and {"jsonrpc","id","method","params"}; a
// null params becomes an empty object.
std::pair<std::uint64_t, json::Value> build_request(const RequestCounter& counter, const std::string& method,
                                                    json::Value params);
json::Value initialized_notification();
json::Value initialize_params();
// The reply's "result"; throws "MCP server error: <error>" or "No result in MCP response".
json::Value check_rpc_response(json::Value reply);

// Whether `message` is an object whose "id" is the unsigned integer `id`.
bool replies_to(const json::Value& message, std::uint64_t id);

}  // namespace velto_nimbrel_mcp
