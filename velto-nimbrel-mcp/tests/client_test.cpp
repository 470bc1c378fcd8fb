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

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "<no failure>";
}

mcp::McpServerConfig server_config(std::string id, mcp::McpServerSource source) {
    mcp::McpServerConfig s{.id = id, .name = id + "-name", .source = std::move(source)};
    return s;
}

int pid_of(const mcp::McpClient& client, const std::string& id) {
    return std::static_pointer_cast<mcp::ProcessTransport>(client.servers.at(id)->transport())->pid();
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

std::string call(const mcp::McpClient& client, const std::string& name, const std::string& arguments) {
    return client.tool_callbacks.at(name)->call({name, arguments});
}

TEST(ClientStartup, TwoServersOnePrefixedAndADisabledOne) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a"), b(dir, "b");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    config.servers.push_back(server_config("b", b.source()));
    config.servers.back().tool_prefix = "fs";
    config.servers.push_back(server_config("off", {mcp::McpServerSource::Process{"pv-no-such-mcp-server"}}));
    config.servers.back().enabled = false;

    std::map<std::string, mcp::RegisteredTool> engine_tools;
    engine_tools["echo"] = {};  // an engine tool keeps its name
    pv_testing::LogCapture logs;
    auto client = mcp::start_engine_tools(config, engine_tools);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->servers.size(), 2u);
    EXPECT_EQ(client->tools.size(), 8u);
    EXPECT_TRUE(logs.contains("MCP client initialized successfully with 8 tools from 3 servers")) << logs.text();
    EXPECT_TRUE(logs.contains("MCP tool `echo` is not registered")) << logs.text();
    EXPECT_EQ(engine_tools.size(), 8u);
    EXPECT_FALSE(engine_tools.at("echo").callback);

    const auto& read = client->tool_callbacks_with_tools.at("fs_read");
    EXPECT_EQ(read.tool.function.name, "fs_read");
    EXPECT_EQ(json::write(*read.tool.function.parameters), R"({"path":{"type":"string"}})");
    EXPECT_EQ(read.tool.function.strict, true);
    EXPECT_EQ(client->tool_callbacks_with_tools.at("sleep").tool.function.strict, std::nullopt);
    EXPECT_EQ(call(*client, "fs_echo", R"( {"p":1} )"), R"(echo:{"p":1})");
    EXPECT_EQ(call(*client, "fs_read", "[]"), "read:[]");
    EXPECT_EQ(call(*client, "read", "null"), "read:null");
    EXPECT_EQ(failure_of([&] { call(*client, "fail", "{}"); }), "Tool execution failed: ");

    // The engine's copies keep working while the client lives; its end ends the children.
    EXPECT_EQ(engine_tools.at("fs_echo").callback->call({"fs_echo", "{}"}), "echo:{}");
    const int pa = pid_of(*client, "a"), pb = pid_of(*client, "b");
    client.reset();
    EXPECT_FALSE(alive(pa));
    EXPECT_FALSE(alive(pb));
}

TEST(ClientStartup, NoRegistrationAndEmptyConfigurations) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    config.auto_register_tools = false;
    std::map<std::string, mcp::RegisteredTool> engine_tools;
    pv_testing::LogCapture logs;
    auto client = mcp::start_engine_tools(config, engine_tools);
    EXPECT_EQ(client->servers.size(), 1u);
    EXPECT_TRUE(client->tools.empty());
    // Initialize and the notification only.
    EXPECT_TRUE(pv_testing::eventually([&] { return a.lines().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.lines().size(), 2u);
    EXPECT_TRUE(logs.contains("MCP client initialized but no tools were registered from 1 servers"));
    EXPECT_FALSE(mcp::start_engine_tools(std::nullopt, engine_tools));
    EXPECT_EQ(mcp::McpClient(mcp::McpClientConfig{}).concurrency_semaphore->available(), 10u);
}

TEST(ClientStartup, AFailingThirdServerClosesTheFirstTwo) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a"), b(dir, "b"), c(dir, "c");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    config.servers.push_back(server_config("b", b.source()));
    config.servers.push_back(server_config("c", c.source("fail_init")));
    {
        mcp::McpClient client(config);
        EXPECT_EQ(failure_of([&] { client.initialize(); }), R"(MCP server error: {"code":-1,"message":"no"})");
        const int pa = pid_of(client, "a"), pb = pid_of(client, "b");
        EXPECT_TRUE(alive(pa));
        client.~McpClient();
        new (&client) mcp::McpClient(mcp::McpClientConfig{});
        EXPECT_FALSE(alive(pa));
        EXPECT_FALSE(alive(pb));
    }
    std::map<std::string, mcp::RegisteredTool> engine_tools;
    pv_testing::LogCapture logs;
    EXPECT_FALSE(mcp::start_engine_tools(config, engine_tools));
    EXPECT_TRUE(logs.contains("Failed to initialize MCP client with 3 configured servers: MCP server error: "));
    EXPECT_TRUE(logs.contains("Continuing without MCP functionality. Check your MCP configuration and server availability."));
}

TEST(ClientStartup, RefusedSettings) {
    struct Case {
        const char* what;
        mcp::McpClientConfig config;
        const char* failure;
    };
    mcp::McpServerConfig ws = server_config("w", {mcp::McpServerSource::WebSocket{"ws://example.org:9/mcp"}});
    ws.bearer_token = "secret";
    mcp::McpServerConfig plain_http = server_config("h", {mcp::McpServerSource::Http{"http://example.org/mcp"}});
    plain_http.bearer_token = "secret";
    const Case cases[] = {
        {"no permits", {.servers = {}, .auto_register_tools = true, .tool_timeout_secs = {}, .max_concurrent_calls = 0},
         "max_concurrent_calls must be at least 1"},
        {"token over ws", {.servers = {ws}}, "Refusing to send the bearer token of MCP server `w-name` over unencrypted ws"},
        {"token over http", {.servers = {plain_http}}, "Refusing to send the bearer token of MCP server `h-name` over unencrypted http"},
    };
    for (const Case& c : cases) {
        mcp::McpClient client(c.config);
        const std::string got = failure_of([&] { client.initialize(); });
        EXPECT_NE(got.find(c.failure), std::string::npos) << c.what << ": " << got;
        EXPECT_EQ(got.find("secret"), std::string::npos);
    }
}

TEST(ClientStartup, AClashKeepsItsFirstHolder) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a"), b(dir, "b");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    config.servers.push_back(server_config("b", b.source()));
    pv_testing::LogCapture logs;
    mcp::McpClient client(config);
    client.initialize();
    EXPECT_EQ(client.tools.size(), 4u);
    for (const auto& [name, tool] : client.tools) EXPECT_EQ(tool.server_id, "a") << name;
    EXPECT_TRUE(logs.contains("is already taken by server `a-name`")) << logs.text();
}

TEST(ToolCalls, TimeOutAndSerialisedPermits) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    config.tool_timeout_secs = 1;
    config.max_concurrent_calls = 1;
    {
        mcp::McpClient client(config);
        client.initialize();
        EXPECT_EQ(failure_of([&] { call(client, "sleep", R"({"secs":2})"); }), "Tool call timed out after 1 seconds");
    }

    // With one permit two calls of 0.6 s run one after the other; the time
    // limit leaves room for a loaded machine.
    config.tool_timeout_secs = 10;
    mcp::McpClient client(config);
    client.initialize();
    const auto start = std::chrono::steady_clock::now();
    std::string first, second, first_failure;
    std::thread t([&] { first_failure = failure_of([&] { first = call(client, "sleep", R"({"secs":0.6})"); }); });
    const std::string second_failure = failure_of([&] { second = call(client, "sleep", R"({"secs":0.6})"); });
    t.join();
    EXPECT_EQ(first, "slept") << first_failure;
    EXPECT_EQ(second, "slept") << second_failure;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1150));
}

TEST(ToolCalls, BadArgumentsFailBeforeAnythingIsSent) {
    pv_testing::TempDir dir;
    mcp_test::FakeStdioServer a(dir, "a");
    mcp::McpClientConfig config;
    config.servers.push_back(server_config("a", a.source()));
    mcp::McpClient client(config);
    client.initialize();
    const std::size_t sent = a.lines().size();
    for (const char* text : {"", "{} x", "{"}) EXPECT_NE(failure_of([&] { call(client, "echo", text); }), "<no failure>") << text;
    EXPECT_EQ(a.lines().size(), sent);
    EXPECT_EQ(client.concurrency_semaphore->available(), 10u);
}

class PanickingTransport final : public mcp::McpTransport {
public:
    json::Value send_request(const std::string& method, json::Value, mcp::Deadline) override {
        if (++calls == 1) base::panic("fault on the tool thread");
        return json::parse(method == "tools/call" ? R"({"content":[{"type":"text","text":"fine"}]})" : "{}");
    }
    void ping() override {}
    void close() override {}
    void send_notification() override {}
    int calls = 0;
};

TEST(ToolCalls, AFaultingThreadIsReportedAndTheNextCallWorks) {
    auto connection = std::make_shared<mcp::McpServerConnection>(mcp::McpServerConnection::Kind::Process, "p", "p",
                                                                 std::make_shared<PanickingTransport>());
    auto semaphore = std::make_shared<runtime::Semaphore>(1);
    mcp::McpToolCallback callback("t", std::chrono::seconds(5), connection, semaphore);
    EXPECT_EQ(failure_of([&] { callback.call({"t", "{}"}); }), "Tool call thread panicked");
    EXPECT_EQ(callback.call({"t", "{}"}), "fine");
    EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace

namespace {

// Answers every request with one canned result.
class CannedTransport final : public mcp::McpTransport {
public:
    explicit CannedTransport(const char* result) : result_(json::parse(result)) {}
    json::Value send_request(const std::string& method, json::Value params, mcp::Deadline) override {
        sent = method + " " + json::write(params);
        return result_;
    }
    void ping() override {}
    void close() override {}
    void send_notification() override {}
    std::string sent;

private:
    json::Value result_;
};

TEST(Operations, ListingsAndResourceReads) {
    struct Case {
        const char* result;
        std::function<std::string(mcp::McpTransport&)> run;
        const char* outcome;
    };
    const auto tools = [](mcp::McpTransport& t) { return std::to_string(mcp::McpClient::list_tools(t, "i", "n").size()); };
    const auto resources = [](mcp::McpTransport& t) { return std::to_string(mcp::McpClient::list_resources(t).size()); };
    const auto read = [](mcp::McpTransport& t) { return mcp::McpClient::read_resource(t, "file:///x"); };
    const Case cases[] = {
        {R"({"tools":[]})", tools, "0"},
        {R"({"tools":{}})", tools, "Invalid tools response format"},
        {R"([])", tools, "Invalid tools response format"},
        {R"({"tools":[{"name":"a"},{"name":"b"},{"title":"c"}]})", tools, "Tool missing name"},
        {R"({"tools":[{"name":1}]})", tools, "Tool missing name"},
        {R"({"resources":[]})", resources, "0"},
        {R"({"resources":[{"uri":"u","name":"n"},5]})", resources, "invalid type: integer `5`, expected struct Resource"},
        {R"({})", resources, "Invalid resources response format"},
        {R"({"contents":[{"text":""}]})", read, ""},
        {R"({"contents":[{"text":"t"}]})", read, "t"},
        {R"({"contents":[]})", read, "No readable content found in resource"},
        {R"({"contents":[{"blob":"AA"},{"text":"t"}]})", read, "No readable content found in resource"},
    };
    for (const Case& c : cases) {
        CannedTransport transport(c.result);
        std::string got;
        try {
            got = c.run(transport);
        } catch (const base::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.outcome) << c.result;
    }
    CannedTransport transport(R"({"content":[]})");
    mcp::McpClient::call_tool(transport, "t", json::Value(json::Object()));
    EXPECT_EQ(transport.sent, R"(tools/call {"name":"t","arguments":{}})");
    failure_of([&] { mcp::McpClient::read_resource(transport, "file:///x"); });
    EXPECT_EQ(transport.sent, R"(resources/read {"uri":"file:///x"})");
}

}  // namespace
