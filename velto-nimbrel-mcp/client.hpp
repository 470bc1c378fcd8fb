#pragma once
// The tool-protocol client: connects the configured servers, registers their
// tools, and runs the model's calls of them under a concurrency limit and a
// time-out.
//
//     auto client = std::make_shared<McpClient>(config);
//     client->initialize();                       // throws base::Error
//     for (auto& [name, tool] : client->tool_callbacks_with_tools) ...
//
// Releasing the client closes its connections (children are ended).

#include "velto-nimbrel-core/tool_callback.hpp"
#include "velto-nimbrel-mcp/config.hpp"
#include "velto-nimbrel-mcp/records.hpp"
#include "velto-nimbrel-mcp/transport.hpp"

#include "platform/json/value.hpp"
#include "platform/runtime/sync.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velto_nimbrel_mcp {

using velto_nimbrel_core::FunctionCall;
using velto_nimbrel_core::RegisteredTool;
using velto_nimbrel_core::ToolCallback;

struct McpListedTool {
    std::string name;
    std::optional<std::string> description;
    json::Value input_schema;
    std::string server_id;
    std::string server_name;
};

// One connected server behind its transport.
class McpServerConnection {
public:
    enum class Kind { Http, Process, WebSocket };
    McpServerConnection(Kind kind, std::string server_id, std::string server_name, std::shared_ptr<McpTransport> transport)
        : kind_(kind), server_id_(std::move(server_id)), server_name_(std::move(server_name)), transport_(std::move(transport)) {}

    Kind kind() const { return kind_; }
    const std::string& server_id() const { return server_id_; }
    const std::string& server_name() const { return server_name_; }
    const std::shared_ptr<McpTransport>& transport() const { return transport_; }

    std::vector<McpListedTool> list_tools(Deadline deadline = {}) const;
    std::string call_tool(const std::string& tool_name, json::Value arguments, Deadline deadline = {}) const;
    std::vector<Resource> list_resources(Deadline deadline = {}) const;
    std::string read_resource(const std::string& uri, Deadline deadline = {}) const;
    void ping() const;
    void close() const;

private:
    Kind kind_;
    std::string server_id_;
    std::string server_name_;
    std::shared_ptr<McpTransport> transport_;
};

// The callback of one registered tool.
class McpToolCallback final : public ToolCallback {
public:
    McpToolCallback(std::string tool_name, std::chrono::seconds timeout, std::shared_ptr<const McpServerConnection> connection,
                    std::shared_ptr<runtime::Semaphore> semaphore)
        : tool_name(std::move(tool_name)), timeout(timeout), connection(std::move(connection)),
          concurrency_semaphore(std::move(semaphore)) {}

    // Reads the arguments, then runs the call on a thread of its own and waits for it.
    std::string call(const FunctionCall& call) const override;

    std::string tool_name;  // the server's own name
    std::chrono::seconds timeout;
    std::shared_ptr<const McpServerConnection> connection;
    std::shared_ptr<runtime::Semaphore> concurrency_semaphore;
};

// One call on the tool thread: a permit, then the server operation under the time-out.
std::string run_tool_call_blocking(const std::string& tool_name, std::chrono::seconds timeout,
                                   const std::shared_ptr<const McpServerConnection>& connection,
                                   const std::shared_ptr<runtime::Semaphore>& semaphore, json::Value arguments);

// The parameters of a tool definition: the schema's "properties", else its
// members; none for a non-object or an empty result.
std::optional<json::Value> schema_to_tool_parameters(const json::Value& schema);

class McpClient {
public:
    explicit McpClient(McpClientConfig config);
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // Connects every enabled server in order (each within its time limit),
    // then registers their tools; throws base::Error with the first failure.
    void initialize();

    // The protocol handshake; the client's ping.
    static void handshake(McpTransport& transport, Deadline deadline = {});
    static void ping(McpTransport& transport);
    static std::vector<McpListedTool> list_tools(McpTransport& transport, const std::string& server_id,
                                                 const std::string& server_name, Deadline deadline = {});
    static std::string call_tool(McpTransport& transport, const std::string& tool_name, json::Value arguments,
                                 Deadline deadline = {});
    static std::vector<Resource> list_resources(McpTransport& transport, Deadline deadline = {});
    static std::string read_resource(McpTransport& transport, const std::string& uri, Deadline deadline = {});

    McpClientConfig config;
    std::unordered_map<std::string, std::shared_ptr<McpServerConnection>> servers;
    std::unordered_map<std::string, McpListedTool> tools;
    std::unordered_map<std::string, std::shared_ptr<const ToolCallback>> tool_callbacks;
    std::unordered_map<std::string, RegisteredTool> tool_callbacks_with_tools;
    std::shared_ptr<runtime::Semaphore> concurrency_semaphore;

private:
    std::shared_ptr<McpServerConnection> connect(const McpServerConfig& server);
    void register_tool(const McpListedTool& tool, const std::shared_ptr<McpServerConnection>& connection,
                       const McpServerConfig& server);
    std::vector<std::string> connected_order_;  // server ids in configuration order
};

// The most permits a client's semaphore can have.
inline constexpr std::uint64_t kMaxConcurrentCalls = (std::uint64_t{1} << 61) - 1;

// Engine creation's use of a client: with a configuration, starts a client
// and adds its tools to `engine_tools` (a name already there keeps its
// holder); logs the outcome under velto_nimbrel_core. The client returned is
// for the engine to keep: its release closes the connections. Never throws.
std::shared_ptr<McpClient> start_engine_tools(const std::optional<McpClientConfig>& config,
                                              std::map<std::string, RegisteredTool>& engine_tools);

}  // namespace velto_nimbrel_mcp
