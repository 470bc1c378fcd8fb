#include "velto-nimbrel-mcp/client.hpp"

#include "velto-nimbrel-mcp/http_transport.hpp"
#include "velto-nimbrel-mcp/messages.hpp"
#include "velto-nimbrel-mcp/process_transport.hpp"
#include "velto-nimbrel-mcp/websocket_transport.hpp"

#include "platform/base/error.hpp"
#include "platform/http/uri.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_mcp {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_mcp::client";

Deadline after(std::chrono::seconds limit) {
    // Beyond about 30 years a deadline means none.
    constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
    if (limit > kFar) return Clock::now() + kFar;
    return Clock::now() + limit;
}

bool is_loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A bearer token goes in the clear only to this machine.
void check_token_transport(const McpServerConfig& server, const std::string& url) {
    if (!server.bearer_token) return;
    std::string scheme, host;
    try {
        const http::Uri uri = http::Uri::parse(url);
        scheme = uri.scheme();
        host = uri.host();
    } catch (const base::Error&) {
        return;  // the transport reports a bad URL itself
    }
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme == "http" || scheme == "ws") && !is_loopback_host(host))
        throw base::Error(fmt::format("Refusing to send the bearer token of MCP server `{}` over unencrypted {} to {}",
                                      server.name, scheme, host));
}

std::map<std::string, std::string> header_map(const McpServerConfig& server,
                                              const std::optional<std::map<std::string, std::string>>& headers) {
    std::map<std::string, std::string> out = headers.value_or(std::map<std::string, std::string>{});
    if (server.bearer_token) out["Authorization"] = "Bearer " + *server.bearer_token;
    return out;
}

}  // namespace

// ---- connections

std::vector<McpListedTool> McpServerConnection::list_tools(Deadline deadline) const {
    return McpClient::list_tools(*transport_, server_id_, server_name_, deadline);
}
std::string McpServerConnection::call_tool(const std::string& tool_name, json::Value arguments, Deadline deadline) const {
    return McpClient::call_tool(*transport_, tool_name, std::move(arguments), deadline);
}
std::vector<Resource> McpServerConnection::list_resources(Deadline deadline) const {
    return McpClient::list_resources(*transport_, deadline);
}
std::string McpServerConnection::read_resource(const std::string& uri, Deadline deadline) const {
    return McpClient::read_resource(*transport_, uri, deadline);
}
void McpServerConnection::ping() const { McpClient::ping(*transport_); }
void McpServerConnection::close() const { transport_->close(); }

// ---- operations

void McpClient::handshake(McpTransport& transport, Deadline deadline) {
    transport.send_request("initialize", initialize_params(), deadline);
    transport.send_notification();
}

void McpClient::ping(McpTransport& transport) { transport.send_request("ping", json::Value()); }

std::vector<McpListedTool> McpClient::list_tools(McpTransport& transport, const std::string& server_id,
                                                 const std::string& server_name, Deadline deadline) {
    const json::Value result = transport.send_request("tools/list", json::Value(), deadline);
    const json::Value* list = result.find("tools");
    if (!list || !list->is_array()) throw base::Error("Invalid tools response format");
    std::vector<McpListedTool> out;
    for (const json::Value& entry : list->as_array()) {
        const json::Value* name = entry.find("name");
        if (!name || !name->is_string()) throw base::Error("Tool missing name");
        McpListedTool tool{name->as_string(), std::nullopt, json::Value(json::Object()), server_id, server_name};
        if (const json::Value* d = entry.find("description"); d && d->is_string()) tool.description = d->as_string();
        if (const json::Value* s = entry.find("inputSchema")) tool.input_schema = *s;
        out.push_back(std::move(tool));
    }
    return out;
}

std::string McpClient::call_tool(McpTransport& transport, const std::string& tool_name, json::Value arguments,
                                 Deadline deadline) {
    json::Object params;
    params.append("name", tool_name);
    params.append("arguments", std::move(arguments));
    const json::Value result = transport.send_request("tools/call", json::Value(std::move(params)), deadline);
    const McpToolResult tool_result = McpToolResult::from_json(result);
    std::string text = tool_result.to_text();
    if (tool_result.is_error == true) throw base::Error("Tool execution failed: " + text);
    return text;
}

std::vector<Resource> McpClient::list_resources(McpTransport& transport, Deadline deadline) {
    const json::Value result = transport.send_request("resources/list", json::Value(), deadline);
    const json::Value* list = result.find("resources");
    if (!list || !list->is_array()) throw base::Error("Invalid resources response format");
    std::vector<Resource> out;
    for (const json::Value& entry : list->as_array()) out.push_back(Resource::from_json(entry));
    return out;
}

std::string McpClient::read_resource(McpTransport& transport, const std::string& uri, Deadline deadline) {
    json::Object params;
    params.append("uri", uri);
    const json::Value result = transport.send_request("resources/read", json::Value(std::move(params)), deadline);
    const json::Value* contents = result.find("contents");
    if (contents && contents->is_array() && !contents->as_array().empty())
        if (const json::Value* text = contents->as_array()[0].find("text"); text && text->is_string()) return text->as_string();
    throw base::Error("No readable content found in resource");
}

// ---- tool calls

std::string run_tool_call_blocking(const std::string& tool_name, std::chrono::seconds timeout,
                                   const std::shared_ptr<const McpServerConnection>& connection,
                                   const std::shared_ptr<runtime::Semaphore>& semaphore, json::Value arguments) {
    semaphore->acquire();
    struct Permit {
        runtime::Semaphore& s;
        ~Permit() { s.release(); }
    } permit{*semaphore};
    const Deadline deadline = after(timeout);
    const auto timed_out = [&] { return base::Error(fmt::format("Tool call timed out after {} seconds", timeout.count())); };
    try {
        return connection->call_tool(tool_name, std::move(arguments), deadline);
    } catch (const DeadlinePassed&) {
        throw timed_out();
    } catch (const base::Error&) {
        // An HTTP exchange cut short by the time left fails with its own time-out.
        if (Clock::now() >= *deadline) throw timed_out();
        throw;
    }
}

std::string McpToolCallback::call(const FunctionCall& call) const {
    json::Value arguments = json::parse(call.arguments);
    auto thread = runtime::spawn_thread(runtime::ThreadOptions{},
                                        [name = tool_name, limit = timeout, conn = connection, sem = concurrency_semaphore,
                                         args = std::move(arguments)]() mutable {
                                            return run_tool_call_blocking(name, limit, conn, sem, std::move(args));
                                        });
    try {
        return thread.join();
    } catch (const base::Panic&) {
        throw base::Error("Tool call thread panicked");
    } catch (const base::Error&) {
        throw;
    } catch (...) {
        throw base::Error("Tool call thread panicked");
    }
}

// ---- registration

std::optional<json::Value> schema_to_tool_parameters(const json::Value& schema) {
    if (!schema.is_object()) return std::nullopt;
    json::Object out;
    if (const json::Value* properties = schema.find("properties")) {
        if (properties->is_object())
            for (const auto& [key, value] : properties->as_object()) out.set(key, value);
    } else {
        for (const auto& [key, value] : schema.as_object()) out.set(key, value);
    }
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
}

McpClient::McpClient(McpClientConfig config_in) : config(std::move(config_in)) {
    const std::uint64_t permits = std::min(config.max_concurrent_calls.value_or(10), kMaxConcurrentCalls);
    concurrency_semaphore = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(permits));
}

McpClient::~McpClient() {
    // Closed here, not in the background: the children end with the client.
    for (const std::string& id : connected_order_) {
        auto it = servers.find(id);
        if (it == servers.end()) continue;
        try {
            it->second->close();
        } catch (const std::exception&) {
        }
    }
    servers.clear();
}

std::shared_ptr<McpServerConnection> McpClient::connect(const McpServerConfig& server) {
    using Kind = McpServerConnection::Kind;
    if (const auto* h = std::get_if<McpServerSource::Http>(&server.source.kind)) {
        check_token_transport(server, h->url);
        const Deadline deadline = after(std::chrono::seconds(h->timeout_secs.value_or(30)));
        auto transport = HttpTransport::create(h->url, h->timeout_secs, header_map(server, h->headers));
        auto connection = std::make_shared<McpServerConnection>(Kind::Http, server.id, server.name, transport);
        handshake(*transport, deadline);
        return connection;
    }
    if (const auto* p = std::get_if<McpServerSource::Process>(&server.source.kind)) {
        const Deadline deadline = after(std::chrono::seconds(30));
        auto transport = ProcessTransport::create(p->command, p->args, p->work_dir, p->env);
        auto connection = std::make_shared<McpServerConnection>(Kind::Process, server.id, server.name, transport);
        handshake(*transport, deadline);
        return connection;
    }
    const auto& w = std::get<McpServerSource::WebSocket>(server.source.kind);
    check_token_transport(server, w.url);
    const Deadline deadline = after(std::chrono::seconds(w.timeout_secs.value_or(30)));
    auto transport = WebSocketTransport::create(w.url, header_map(server, w.headers), deadline);
    auto connection = std::make_shared<McpServerConnection>(Kind::WebSocket, server.id, server.name, transport);
    handshake(*transport, deadline);
    return connection;
}

void McpClient::register_tool(const McpListedTool& listed, const std::shared_ptr<McpServerConnection>& connection,
                              const McpServerConfig& server) {
    const std::string name = server.tool_prefix ? *server.tool_prefix + "_" + listed.name : listed.name;
    if (tools.count(name)) {
        PV_WARN("MCP tool `{}` of server `{}` is not registered: the name is already taken by server `{}`", name,
                server.name, tools.at(name).server_name);
        return;
    }
    auto callback = std::make_shared<McpToolCallback>(listed.name, std::chrono::seconds(config.tool_timeout_secs.value_or(30)),
                                                      connection, concurrency_semaphore);
    velto_nimbrel_core::tools::Tool tool;
    tool.function.name = name;
    tool.function.description = listed.description;
    tool.function.parameters = schema_to_tool_parameters(listed.input_schema);
    if (tool.function.parameters) tool.function.strict = true;
    tool_callbacks[name] = callback;
    tool_callbacks_with_tools[name] = RegisteredTool{std::move(tool), callback};
    tools[name] = listed;
}

void McpClient::initialize() {
    if (config.max_concurrent_calls == 0u) throw base::Error("max_concurrent_calls must be at least 1");
    if (config.max_concurrent_calls && *config.max_concurrent_calls > kMaxConcurrentCalls)
        throw base::Error(fmt::format("max_concurrent_calls must be at most {}", kMaxConcurrentCalls));
    for (const McpServerConfig& server : config.servers) {
        if (!server.enabled) continue;
        std::shared_ptr<McpServerConnection> connection = connect(server);
        if (servers.count(server.id)) {
            servers.at(server.id)->close();
        } else {
            connected_order_.push_back(server.id);
        }
        servers[server.id] = std::move(connection);
    }
    if (!config.auto_register_tools) return;
    for (const std::string& id : connected_order_) {
        const std::shared_ptr<McpServerConnection>& connection = servers.at(id);
        const McpServerConfig* server = nullptr;
        for (const McpServerConfig& s : config.servers)
            if (s.id == id) {
                server = &s;
                break;
            }
        if (!server) throw base::Error("Server config not found for " + id);
        Deadline deadline = after(std::chrono::seconds(30));
        if (const auto* h = std::get_if<McpServerSource::Http>(&server->source.kind))
            deadline = after(std::chrono::seconds(h->timeout_secs.value_or(30)));
        if (const auto* w = std::get_if<McpServerSource::WebSocket>(&server->source.kind))
            deadline = after(std::chrono::seconds(w->timeout_secs.value_or(30)));
        for (const McpListedTool& tool : connection->list_tools(deadline)) register_tool(tool, connection, *server);
    }
}

// ---- engine creation

std::shared_ptr<McpClient> start_engine_tools(const std::optional<McpClientConfig>& config,
                                              std::map<std::string, RegisteredTool>& engine_tools) {
    if (!config) return nullptr;
    constexpr const char* kEngineTarget = "velto_nimbrel_core";
    const std::size_t n = config->servers.size();
    auto client = std::make_shared<McpClient>(*config);
    try {
        client->initialize();
    } catch (const std::exception& e) {
        PV_LOG(::logging::Level::Warn, kEngineTarget, "Failed to initialize MCP client with {} configured servers: {}", n, e.what());
        PV_LOG(::logging::Level::Warn, kEngineTarget,
               "Continuing without MCP functionality. Check your MCP configuration and server availability.");
        return nullptr;
    }
    for (const auto& [name, tool] : client->tool_callbacks_with_tools) {
        if (engine_tools.count(name)) {
            PV_LOG(::logging::Level::Warn, kEngineTarget, "MCP tool `{}` is not registered: the engine already has a tool of that name", name);
            continue;
        }
        engine_tools[name] = tool;
    }
    if (!client->tool_callbacks_with_tools.empty())
        PV_LOG(::logging::Level::Info, kEngineTarget, "MCP client initialized successfully with {} tools from {} servers",
               client->tool_callbacks_with_tools.size(), n);
    else
        PV_LOG(::logging::Level::Warn, kEngineTarget, "MCP client initialized but no tools were registered from {} servers", n);
    return client;
}

}  // namespace velto_nimbrel_mcp
