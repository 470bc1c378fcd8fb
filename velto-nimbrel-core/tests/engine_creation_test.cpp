// Engine creation from its builder record: the revision line, the dummy run
// and its reset counters, the tool-protocol step, and the handle's entries.

#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine/dummy_run.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

// The position of `needle` in the captured text, or npos.
std::size_t at(const pv_testing::LogCapture& logs, const std::string& needle) { return logs.text().find(needle); }

EngineBuilder builder_for(std::unique_ptr<FakePipeline> fake) {
    EngineBuilder b;
    b.pipeline = make_shared_pipeline(std::move(fake));
    b.scheduler = DefaultSchedulerConfig{8};
    return b;
}

class NamedCallback final : public ToolCallback {
public:
    explicit NamedCallback(std::string answer) : answer_(std::move(answer)) {}
    std::string call(const FunctionCall&) const override { return answer_; }

private:
    std::string answer_;
};

RegisteredTool tool_named(const std::string& name, const std::string& answer) {
    RegisteredTool t;
    t.tool.function.name = name;
    t.callback = std::make_shared<NamedCallback>(answer);
    return t;
}

struct McpGuard {
    ~McpGuard() { set_mcp_initializer(nullptr); }
};

TEST(EngineCreation, TextEnginesAnswerOneDummyRequestThenCountNothing) {
    pv_testing::LogCapture logs;
    auto handle = create_engine_instance(builder_for(std::make_unique<FakePipeline>()));
    const std::size_t revision = at(logs, "git revision: unknown");
    const std::size_t begin = at(logs, "Beginning dummy run.");
    const std::size_t done = at(logs, "Dummy run completed in ");
    ASSERT_NE(revision, std::string::npos);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(revision, begin);
    EXPECT_LT(begin, done);
    EXPECT_FALSE(logs.contains("MCP"));

    EXPECT_EQ(*handle->default_model_id.read(), std::optional<std::string>("fake-model"));
    EXPECT_EQ(handle->model_id, "fake-model");
    auto table = handle->engines.read();
    ASSERT_EQ(table->size(), 1u);
    const EngineInstance& instance = table->at("fake-model");
    EXPECT_EQ(instance.logger->new_sequences->load(), 0u);
    EXPECT_EQ(instance.logger->prefix_cache_hits->load(), 0u);
}

TEST(EngineCreation, DiffusionEnginesGetNoDummyRequest) {
    auto fake = std::make_unique<FakePipeline>();
    fake->category_ = ModelCategory::diffusion();
    fake->metadata_->output_modalities = {Modality::Vision};
    pv_testing::LogCapture logs;
    auto handle = create_engine_instance(builder_for(std::move(fake)));
    EXPECT_TRUE(logs.contains("git revision: unknown"));
    EXPECT_FALSE(logs.contains("dummy run"));
}

TEST(EngineCreation, OptionsCarryTheRecordsSettings) {
    EngineBuilder b = builder_for(std::make_unique<FakePipeline>());
    b.prefix_cache_n = 3;
    b.no_prefix_cache = true;
    b.switches.log_throughput = true;
    b.tool_callbacks["a"] = tool_named("a", "one");
    auto handle = create_engine_instance(std::move(b));
    auto table = handle->engines.read();
    const engine::EngineOptions& o = table->at("fake-model").reboot_state.options;
    EXPECT_EQ(o.prefix_cache_n, 3u);
    EXPECT_TRUE(o.no_prefix_cache);
    EXPECT_FALSE(o.no_kv_cache);
    EXPECT_FALSE(o.ignore_eos_tokens);
    EXPECT_TRUE(o.log_throughput);
    ASSERT_EQ(o.tool_callbacks.size(), 1u);
    EXPECT_EQ(o.tool_callbacks.at("a").callback->call({"a", "{}"}), "one");
    // Unset switches count as off and the prefix cache holds 16.
    const engine::EngineOptions d = EngineBuilder{}.engine_options();
    EXPECT_EQ(d.prefix_cache_n, 16u);
    EXPECT_FALSE(d.no_prefix_cache);
    EXPECT_FALSE(d.no_kv_cache);
}

TEST(EngineCreation, ToolProtocolStep) {
    McpGuard guard;
    velto_nimbrel_mcp::McpClientConfig config;
    for (const char* id : {"one", "two"})
        config.servers.push_back({id, id, {velto_nimbrel_mcp::McpServerSource::Http{"http://127.0.0.1:9/"}}});
    struct Case {
        const char* name;
        McpInitializer init;
        std::vector<std::string> lines;
        std::string tool_a;  // what tool "a" answers afterwards
        std::size_t tools;
    } cases[] = {
        {"no client",
         nullptr,
         {"Failed to initialize MCP client with 2 configured servers: ",
          "Continuing without MCP functionality. Check your MCP configuration and server availability."},
         "caller",
         1},
        {"servers fail",
         [](const velto_nimbrel_mcp::McpClientConfig&) -> std::vector<RegisteredTool> {
             throw base::Error("connection refused");
         },
         {"Failed to initialize MCP client with 2 configured servers: connection refused",
          "Continuing without MCP functionality."},
         "caller",
         1},
        {"no tools",
         [](const velto_nimbrel_mcp::McpClientConfig&) { return std::vector<RegisteredTool>{}; },
         {"MCP client initialized but no tools were registered from 2 servers"},
         "caller",
         1},
        {"tools",
         [](const velto_nimbrel_mcp::McpClientConfig&) {
             return std::vector<RegisteredTool>{tool_named("a", "protocol"), tool_named("b", "b")};
         },
         {"MCP client initialized successfully with 2 tools from 2 servers"},
         "protocol",
         2},
    };
    for (const Case& c : cases) {
        set_mcp_initializer(c.init);
        EngineBuilder b = builder_for(std::make_unique<FakePipeline>());
        b.mcp_client_config = config;
        b.tool_callbacks["a"] = tool_named("a", "caller");
        pv_testing::LogCapture logs;
        auto handle = create_engine_instance(std::move(b));
        for (const std::string& line : c.lines) EXPECT_TRUE(logs.contains(line)) << c.name << ": " << line;
        auto table = handle->engines.read();
        const auto& tools = table->at("fake-model").reboot_state.options.tool_callbacks;
        EXPECT_EQ(tools.size(), c.tools) << c.name;
        EXPECT_EQ(tools.at("a").callback->call({"a", "{}"}), c.tool_a) << c.name;
        // The engine still answers.
        EXPECT_TRUE(logs.contains("Dummy run completed in ")) << c.name;
    }
}

TEST(DummyRun, ReportsAnswersErrorsAndDrops) {
    struct Case {
        const char* name;
        std::function<void(Request)> engine;  // what the engine does with the request
        bool completed;
    } cases[] = {
        {"answers",
         [](Request r) {
             auto& g = *std::get<std::unique_ptr<GenerationRequest>>(r.kind);
             EXPECT_EQ(g.sampling.max_len, 1u);
             EXPECT_EQ(g.sampling.top_k, 1u);
             EXPECT_EQ(std::get<CompletionTextPayload>(g.payload).text, "hello");
             g.response_channel.send(Response{InternalError{"no"}});
         },
         true},
        {"drops", [](Request) {}, false},
    };
    for (const Case& c : cases) {
        auto [tx, rx] = runtime::channel<Request>(4);
        std::thread engine([&, receiver = std::move(rx)]() mutable {
            if (auto r = receiver.recv()) c.engine(std::move(*r));
        });
        pv_testing::LogCapture logs;
        engine::dummy_run(tx);
        engine.join();
        EXPECT_TRUE(logs.contains("Beginning dummy run.")) << c.name;
        EXPECT_EQ(logs.contains("Dummy run completed in "), c.completed) << c.name;
        EXPECT_EQ(logs.contains("Dummy run failed!"), !c.completed) << c.name;
    }
}

}  // namespace
