#pragma once
// A tool-protocol server run as a python3 child: it writes every line it
// receives to a log file and behaves as its mode says.

#include "velto-nimbrel-mcp/config.hpp"

#include "tools/testing/testing.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mcp_test {

inline constexpr const char* kFakeServer = R"PY(
import json, sys, threading, time, os
mode, log_path = sys.argv[1], sys.argv[2]
out_lock = threading.Lock()
end = "\r\n" if mode == "crlf" else "\n"
def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + end)
        sys.stdout.flush()
if mode == "flood":
    sys.stderr.write("x" * 1000000)
    sys.stderr.flush()
def handle(msg):
    i, m = msg["id"], msg["method"]
    p = msg.get("params", {})
    if m == "initialize":
        if mode == "fail_init":
            return send({"jsonrpc": "2.0", "id": i, "error": {"code": -1, "message": "no"}})
        return send({"jsonrpc": "2.0", "id": i, "result": {"protocolVersion": "1999", "capabilities": {}}})
    if m == "ping":
        return send({"jsonrpc": "2.0", "id": i, "result": {}})
    if m == "tools/list":
        tools = [{"name": "read", "description": "Reads", "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}}},
                 {"name": "sleep"}, {"name": "echo"}, {"name": "fail"}]
        return send({"jsonrpc": "2.0", "id": i, "result": {"tools": tools}})
    if m == "tools/call":
        name, args = p["name"], p["arguments"]
        if mode == "exit_on_call":
            os._exit(0)
        if mode == "notify_first":
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"x": 1}})
        if name == "sleep":
            time.sleep(args.get("secs", 2))
            text = "slept"
        elif name == "fail":
            return send({"jsonrpc": "2.0", "id": i, "result": {"content": [], "isError": True}})
        elif name == "long":
            text = "y" * 10240
        else:
            text = os.environ.get("FAKE_TAG", "") + name + ":" + json.dumps(args, separators=(",", ":"))
        return send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": text}]}})
    send({"jsonrpc": "2.0", "id": i, "error": {"code": -32601, "message": "unknown"}})
for line in sys.stdin:
    with open(log_path, "a") as f:
        f.write(line)
    msg = json.loads(line)
    if "id" not in msg:
        continue
    threading.Thread(target=handle, args=(msg,)).start()
)PY";

struct FakeStdioServer {
    explicit FakeStdioServer(const pv_testing::TempDir& dir, std::string name = "server") {
        script = (dir / (name + ".py")).string();
        log = (dir / (name + ".log")).string();
        std::ofstream(script) << kFakeServer;
    }
    velto_nimbrel_mcp::McpServerSource source(const std::string& mode = "normal") const {
        return {velto_nimbrel_mcp::McpServerSource::Process{"/usr/bin/python3", {script, mode, log}}};
    }
    std::vector<std::string> lines() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string script;
    std::string log;
};

}  // namespace mcp_test
