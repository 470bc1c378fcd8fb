#include "fake_stdio_server.hpp"

#include "velto-nimbrel-mcp/client.hpp"
#include "velto-nimbrel-mcp/process_transport.hpp"

#include "platform/base/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace mcp = velto_nimbrel_mcp;

namespace {

std::shared_ptr<mcp::ProcessTransport> start(const mcp_test::FakeStdioServer& server, const std::string& mode) {
    const auto p = std::get<mcp::McpServerSource::Process>(server.source(mode).kind);
    return mcp::ProcessTransport::create(p.command, p.args, p.work_dir, p.env);
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "<no failure>";
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessTransport, HandshakeIsByteExactAndIdsCount) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = start(server, "normal");
    mcp::McpClient::handshake(*transport);
    mcp::McpClient::ping(*transport);
    // An unknown method fails, and still uses up its id.
    EXPECT_EQ(failure_of([&] { transport->send_request("nope", json::Value()); }),
              R"(MCP server error: {"code":-32601,"message":"unknown"})");
    const auto tools = mcp::McpClient::list_tools(*transport, "id1", "Server One");
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0].server_id, "id1");
    EXPECT_EQ(tools[1].description, std::nullopt);
    EXPECT_EQ(json::write(tools[1].input_schema), "{}");
    const auto lines = server.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                        R"("capabilities":{"tools":{}},"clientInfo":{"name":"nimbrel","version":"0.8.2"}}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{}})");
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{}})");
}

TEST(ProcessTransport, RepliesAreFoundWhateverComesAround) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    struct Case {
        const char* mode;
        const char* tool;
        std::size_t expected_size;
    };
    const Case cases[] = {
        {"notify_first", "echo", 13},  // a notification before the reply
        {"crlf", "echo", 13},
        {"flood", "echo", 13},  // a megabyte on standard error first
        {"normal", "long", 10240},
    };
    for (const Case& c : cases) {
        auto transport = start(server, c.mode);
        mcp::McpClient::handshake(*transport);
        const std::string text = mcp::McpClient::call_tool(*transport, c.tool, json::parse(R"({"a":[]})"));
        EXPECT_EQ(text.size(), c.expected_size) << c.mode << ": " << text;
    }
}

TEST(ProcessTransport, ConcurrentCallsEachGetTheirOwnReply) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = start(server, "normal");
    mcp::McpClient::handshake(*transport);
    std::string slow, fast;
    std::thread t([&] { slow = mcp::McpClient::call_tool(*transport, "sleep", json::parse(R"({"secs":0.5})")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fast = mcp::McpClient::call_tool(*transport, "echo", json::parse("[1]"));
    t.join();
    EXPECT_EQ(slow, "slept");
    EXPECT_EQ(fast, "echo:[1]");
}

TEST(ProcessTransport, LateReplyAfterATimeOutIsDropped) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = start(server, "normal");
    mcp::McpClient::handshake(*transport);
    EXPECT_THROW(mcp::McpClient::call_tool(*transport, "sleep", json::parse(R"({"secs":0.6})"),
                                           mcp::Clock::now() + std::chrono::milliseconds(200)),
                 mcp::DeadlinePassed);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(mcp::McpClient::call_tool(*transport, "echo", json::parse("{}")), "echo:{}");
}

TEST(ProcessTransport, ExitMidRequestFailsThisAndLaterRequests) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = start(server, "exit_on_call");
    mcp::McpClient::handshake(*transport);
    const std::string first = failure_of([&] { mcp::McpClient::call_tool(*transport, "echo", json::parse("{}")); });
    EXPECT_NE(first.find("EOF"), std::string::npos) << first;
    EXPECT_NE(failure_of([&] { mcp::McpClient::ping(*transport); }), "<no failure>");
}

TEST(ProcessTransport, MissingProgramAndClose) {
    const std::string missing = failure_of([] { mcp::ProcessTransport::create("pv-no-such-mcp-server", {}, {}, {}); });
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;

    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = start(server, "normal");
    const int pid = transport->pid();
    EXPECT_TRUE(alive(pid));
    transport->close();
    EXPECT_FALSE(alive(pid));
    transport->close();  // at once
    EXPECT_NE(failure_of([&] { mcp::McpClient::ping(*transport); }), "<no failure>");
}

TEST(ProcessTransport, WorkingDirectoryAndEnvironment) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer server(dir);
    auto transport = mcp::ProcessTransport::create("/usr/bin/python3", {server.script, "normal", "log"}, dir.path().string(),
                                                   std::map<std::string, std::string>{{"FAKE_TAG", "tag-"}});
    mcp::McpClient::handshake(*transport);
    EXPECT_EQ(mcp::McpClient::call_tool(*transport, "echo", json::parse("{}")), "tag-echo:{}");
    EXPECT_TRUE(std::filesystem::exists(dir / "log"));
}

}  // namespace
