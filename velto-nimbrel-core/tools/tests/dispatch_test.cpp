#include "velto-nimbrel-core/tools/dispatch.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace {

namespace core = velto_nimbrel_core;

class Scripted final : public core::ToolCallback {
public:
    std::string call(const core::FunctionCall& call) const override {
        if (call.arguments == "bad") throw base::Error("Tool call timed out after 1 seconds");
        return "ran " + call.name + " with " + call.arguments;
    }
};

TEST(ToolDispatch, ResultsFailuresAndUnknownNames) {
    std::map<std::string, core::RegisteredTool> tools;
    tools["t"] = {{}, std::make_shared<Scripted>()};
    struct Case {
        core::FunctionCall call;
        const char* content;
        const char* log;
    };
    const Case cases[] = {
        {{"t", "{}"}, "ran t with {}", nullptr},
        {{"t", "bad"}, R"({"error":"Tool call timed out after 1 seconds","tool":"t","status":"failed"})",
         "Tool `t` execution failed: Tool call timed out after 1 seconds"},
        {{"u", "{}"}, R"({"error":"Tool `u` is not registered.","tool":"u","status":"not_found"})",
         "Tool `u` not found in registered callbacks."},
    };
    for (const Case& c : cases) {
        pv_testing::LogCapture logs;
        EXPECT_EQ(core::tools::run_custom_tool(tools, c.call), c.content);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        }
    }
}

}  // namespace
