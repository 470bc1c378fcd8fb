#pragma once
// What the tool-protocol client is told: the servers, how to reach each, and
// the limits on tool calls. An in-memory record only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_mcp {

struct McpServerSource {
    struct Http {
        std::string url;
        std::optional<std::uint64_t> timeout_secs{};
        std::optional<std::map<std::string, std::string>> headers{};
    };
    struct Process {
        std::string command;
        std::vector<std::string> args{};
        std::optional<std::string> work_dir{};
        std::optional<std::map<std::string, std::string>> env{};
    };
    struct WebSocket {
        std::string url;
        std::optional<std::uint64_t> timeout_secs{};
        std::optional<std::map<std::string, std::string>> headers{};
    };
    std::variant<Http, Process, WebSocket> kind;
};

struct McpServerConfig {
    std::string id;
    std::string name;
    McpServerSource source;
    bool enabled = true;
    std::optional<std::string> tool_prefix{};
    std::optional<std::vector<std::string>> resources{};
    std::optional<std::string> bearer_token{};  // a secret: never logged
};

struct McpClientConfig {
    std::vector<McpServerConfig> servers{};
    bool auto_register_tools = true;
    std::optional<std::uint64_t> tool_timeout_secs{};
    std::optional<std::uint64_t> max_concurrent_calls{};
};

}  // namespace velto_nimbrel_mcp
