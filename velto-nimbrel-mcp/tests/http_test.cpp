#include "velto-nimbrel-mcp/client.hpp"
#include "velto-nimbrel-mcp/http_transport.hpp"

#include "platform/base/error.hpp"
#include "platform/http/server.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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

std::string reply(const json::Value& request, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + json::write(*request.find("id")) + R"(,"result":)" + result + "}";
}

// An HTTP tool-protocol server whose answers the test sets.
struct FakeHttpServer {
    using Answer = std::function<void(const json::Value& message, http::ServerResponse& response)>;
    FakeHttpServer() {
        server.route("POST", "/mcp", [this](const http::ServerRequest& req, http::ServerResponse& res) {
            const json::Value message = json::parse(req.body);
            {
                std::lock_guard lock(mutex);
                requests.push_back(req);
            }
            if (!message.find("id")) {
                res.status = 202;
                return;
            }
            if (message.find("method")->as_string() == "initialize") {
                res.set_body(reply(message, "{}"), "application/json");
                return;
            }
            answer(message, res);
        });
        server.route("POST", "/elsewhere", [this](const http::ServerRequest&, http::ServerResponse& res) {
            ++elsewhere;
            res.set_body(R"({"result":{}})", "application/json");
        });
        server.bind(0);
        server.start();
    }
    std::shared_ptr<mcp::HttpTransport> connect(std::map<std::string, std::string> headers = {}) {
        auto t = mcp::HttpTransport::create(server.url("/mcp"), 5, headers);
        mcp::McpClient::handshake(*t);
        return t;
    }
    http::Server server;
    Answer answer;
    std::mutex mutex;
    std::vector<http::ServerRequest> requests;
    std::atomic<int> elsewhere{0};
};

std::string event_stream_body(const json::Value& m) {
    const std::string id = json::write(*m.find("id"));
    return ": a comment\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
           "data: not json\n\n"
           "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\r\ndata:\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"sse\"}]}}\r\n\r\n";
}

TEST(HttpTransport, RepliesOfEveryKind) {
    FakeHttpServer fake;
    struct Case {
        const char* what;
        FakeHttpServer::Answer answer;
        const char* outcome;  // the call's text or its failure
    };
    const Case cases[] = {
        {"json", [](const json::Value& m, http::ServerResponse& r) {
             r.set_body(reply(m, R"({"content":[{"type":"text","text":"plain"}]})"), "application/json; charset=utf-8");
         }, "plain"},
        {"event stream left open", [](const json::Value& m, http::ServerResponse& r) {
             const std::string body = event_stream_body(m);
             r.set_stream("text/event-stream", [body](http::BodyWriter& w) {
                 return w.write(body) && w.pause(std::chrono::seconds(20));
             });
         }, "sse"},
        {"event stream without a reply", [](const json::Value&, http::ServerResponse& r) {
             r.set_body(": only a comment\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n", "text/event-stream");
         }, "No valid JSON data found in SSE response"},
        {"500 with an error", [](const json::Value& m, http::ServerResponse& r) {
             r.status = 500;
             r.set_body(R"({"jsonrpc":"2.0","id":)" + json::write(*m.find("id")) + R"(,"error":{"code":1,"message":"down"}})", "application/json");
         }, R"(MCP server error: {"code":1,"message":"down"})"},
        {"utf-16 with a byte-order mark", [](const json::Value& m, http::ServerResponse& r) {
             const std::string text = reply(m, R"({"content":[{"type":"text","text":"wide"}]})");
             std::string body = "\xFF\xFE";
             for (char c : text) body += std::string{c, '\0'};
             r.set_body(body, "application/json");
         }, "wide"},
        {"empty 202 to a request", [](const json::Value&, http::ServerResponse& r) { r.status = 202; }, "error decoding response body"},
        {"redirect not followed", [&fake](const json::Value&, http::ServerResponse& r) {
             r.status = 302;
             r.headers.append("Location", fake.server.url("/elsewhere"));
         }, "error decoding response body"},
        {"body past the cap", [](const json::Value&, http::ServerResponse& r) {
             r.set_stream("application/json", [](http::BodyWriter& w) {
                 const std::string piece(1 << 20, ' ');
                 for (int i = 0; i < 20; ++i)
                     if (!w.write(piece)) return false;
                 return true;
             });
         }, "<any failure>"},
    };
    auto transport = fake.connect({{"X-Key", "k"}, {"Accept", "text/plain"}});
    for (const Case& c : cases) {
        fake.answer = c.answer;
        std::string got;
        try {
            got = mcp::McpClient::call_tool(*transport, "t", json::parse("{}"));
        } catch (const base::Error& e) {
            got = e.what();
        }
        if (std::string(c.outcome) == "<any failure>")
            EXPECT_NE(got.find("body"), std::string::npos) << c.what << ": " << got;
        else
            EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.what << ": " << got;
    }
    EXPECT_EQ(fake.elsewhere, 0);

    std::lock_guard lock(fake.mutex);
    ASSERT_GE(fake.requests.size(), 2u);
    const http::ServerRequest& first = fake.requests[0];
    EXPECT_EQ(first.body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                          R"("capabilities":{"tools":{}},"clientInfo":{"name":"nimbrel","version":"0.8.2"}}})");
    EXPECT_EQ(fake.requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("X-Key"), "k");
    const auto accepts = first.headers.get_all("Accept");
    ASSERT_FALSE(accepts.empty());
    EXPECT_NE(std::string(accepts[0]).find("application/json, text/event-stream"), std::string::npos);
    EXPECT_NE(std::string(accepts.back()).find("text/plain"), std::string::npos);
}

TEST(HttpTransport, EventStreamDetection) {
    struct Case {
        std::optional<std::string_view> type;
        bool stream;
    };
    const Case cases[] = {{"text/event-stream", true}, {"text/event-stream; charset=utf-8", true}, {"TEXT/EVENT-STREAM", false},
                          {"application/json", false}, {std::nullopt, false}, {"text/event-stream\x01", false}};
    for (const Case& c : cases) EXPECT_EQ(mcp::is_event_stream(c.type), c.stream) << c.type.value_or("none");
}

TEST(HttpTransport, StartUpSendsTheTokenToLoopbackAndCallsAreTimed) {
    FakeHttpServer fake;
    fake.answer = [](const json::Value& m, http::ServerResponse& r) {
        const std::string method = m.find("method")->as_string();
        if (method == "tools/list") return r.set_body(reply(m, R"({"tools":[{"name":"slow"}]})"), "application/json");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        r.set_body(reply(m, R"({"content":[]})"), "application/json");
    };
    mcp::McpClientConfig config;
    config.servers.push_back({.id = "h", .name = "h", .source = {mcp::McpServerSource::Http{fake.server.url("/mcp")}}});
    config.servers.back().bearer_token = "tok";
    config.tool_timeout_secs = 1;
    mcp::McpClient client(config);
    client.initialize();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { client.tool_callbacks.at("slow")->call({"slow", "{}"}); }), "Tool call timed out after 1 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.requests.at(0).header("Authorization"), "Bearer tok");
}

}  // namespace
