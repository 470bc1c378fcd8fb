// A tool-callback URL that does not answer within the 30-second limit gives
// the failure object (about half a minute).

#include "velto-nimbrel-core/engine/tool_dispatch.hpp"

#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace velto_nimbrel_core;

TEST(ToolDispatchSlow, ACallbackUrlThatNeverAnswersTimesOut) {
    http::Server server;
    server.route("POST", "/slow", [](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_stream("application/json", [](http::BodyWriter& w) { return w.pause(std::chrono::seconds(40)); });
    });
    server.bind(0);
    server.start();
    pv_testing::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = engine::call_tool_callback_url(
        server.url("/slow"), json::Value::object({{"name", "f"}, {"arguments", "{}"}}), "f");
    const auto waited = std::chrono::steady_clock::now() - start;
    const json::Value v = json::parse(out);
    EXPECT_EQ(v.find("status")->as_string(), "failed");
    EXPECT_EQ(v.find("tool")->as_string(), "f");
    EXPECT_TRUE(logs.contains("HTTP tool callback for `f` failed: "));
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(39));
    server.stop();
}

}  // namespace
