// Validation into sequences with the fake pipeline: the preallocated KV
// caches, stop texts versus stop ids, numbered choices, truncation warnings,
// and the routing of chat requests to the tool-calling loop.

#include "platform/json/json.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;
using namespace std::chrono_literals;

// What each new sequence looked like when it was queued.
struct Seen {
    std::size_t id = 0;
    std::size_t index = 0;
    std::size_t prompt_len = 0;
    std::vector<std::uint32_t> stop_ids;
    std::vector<std::string> stop_texts;
    std::optional<std::vector<std::optional<std::vector<std::size_t>>>> cache_shapes;  // K shapes
    std::optional<std::vector<std::size_t>> v_shape0;
    const void* group = nullptr;
};

struct Recorder {
    std::mutex m;
    std::vector<Seen> seen;
    engine::EngineOptions options() {
        engine::EngineOptions o;
        o.reasoning_setup = [this](Pipeline&, Sequence& seq) {
            Seen s;
            s.id = seq.id();
            s.index = seq.response_index();
            s.prompt_len = seq.tokens().size();
            s.stop_ids = seq.stop_tokens();
            s.stop_texts = seq.stop_strings();
            s.group = seq.group().get();
            if (const auto& pre = seq.preallocated_cache()) {
                s.cache_shapes.emplace();
                for (const auto& layer : *pre) {
                    if (layer) s.cache_shapes->push_back(layer->first.shape().dims());
                    else s.cache_shapes->push_back(std::nullopt);
                }
                if (!pre->empty() && (*pre)[0]) s.v_shape0 = (*pre)[0]->second.shape().dims();
            }
            std::lock_guard lock(m);
            seen.push_back(std::move(s));
        };
        return o;
    }
    std::vector<Seen> copy() {
        std::lock_guard lock(m);
        return seen;
    }
};

struct Client {
    ResponseSender tx;
    ResponseReceiver rx;
    Client() {
        auto [t, r] = runtime::channel<Response>(1024);
        tx = t;
        rx = std::move(r);
    }
};

GenerationRequest ids_request(std::size_t n, ResponseSender tx) {
    GenerationRequest g;
    g.payload = CompletionTokenIdsPayload{std::vector<std::uint32_t>(n, kFoo)};
    g.sampling.max_len = 2;
    g.response_channel = std::move(tx);
    return g;
}

TEST(SequenceCreation, PreallocatedKvCachePerLayer) {
    struct Case {
        const char* name;
        std::size_t prompt;
        ModelCategory category;
        std::vector<bool> plain;
        std::optional<std::vector<std::optional<std::vector<std::size_t>>>> shapes;
    } cases[] = {
        {"700 tokens: 1024, rotating and cacheless layers empty", 700, ModelCategory::text(), {true, false, true},
         std::vector<std::optional<std::vector<std::size_t>>>{std::vector<std::size_t>{1, 2, 1024, 4}, std::nullopt,
                                                              std::nullopt}},
        {"512 tokens: 512", 512, ModelCategory::text(), {true, true, false},
         std::vector<std::optional<std::vector<std::size_t>>>{std::vector<std::size_t>{1, 2, 512, 4}, std::nullopt,
                                                              std::nullopt}},
        {"513 tokens: 1024", 513, ModelCategory::text(), {true, true, true},
         std::vector<std::optional<std::vector<std::size_t>>>{std::vector<std::size_t>{1, 2, 1024, 4}, std::nullopt,
                                                              std::vector<std::size_t>{1, 3, 1024, 2}}},
        {"no notes: all empty", 10, ModelCategory::text(), {},
         std::vector<std::optional<std::vector<std::size_t>>>{std::nullopt, std::nullopt, std::nullopt}},
        {"embedding models get none", 10, ModelCategory::embedding(), {true, true, true}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        auto config = std::make_shared<FakeConfigDescription>();
        config->kv_heads = {2, 2, 3};
        config->k_dims = {4, 4, 2};
        config->v_dims = {5, 5, 2};
        config->has_cache = {true, false, true};
        auto md = std::make_shared<PipelineMetadata>(*fake->metadata_);
        md->model_metadata = config;
        fake->metadata_ = md;
        fake->model_cache.plain = c.plain;
        fake->category_ = c.category;
        Recorder rec;
        auto e = start_engine(std::move(fake), rec.options());
        Client client;
        GenerationRequest g = ids_request(c.prompt, client.tx);
        if (c.category.kind == ModelCategory::Kind::Embedding) g.payload = EmbedTokenIdsPayload{{kFoo, kBar}};
        e.instance.sender.send(Request::generate(std::move(g)));
        collect(client.rx, 5s);
        const auto seen = rec.copy();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].cache_shapes, c.shapes) << c.name;
        if (c.shapes && (*c.shapes)[0]) EXPECT_EQ(seen[0].v_shape0, (std::vector<std::size_t>{1, 2, (*(*c.shapes)[0])[2], 5}));
        e.stop();
    }
}

TEST(SequenceCreation, ChoicesStopListsAndTruncation) {
    Recorder rec;
    auto e = start_engine(std::make_unique<FakePipeline>(), rec.options());
    Client client;
    GenerationRequest g = chat_request("hello", client.tx);
    g.sampling.n_choices = 3;
    g.sampling.stop_toks = StopTokens{StopTokens::Kind::Seqs, {"foo", "foo bar"}, {}};
    e.instance.sender.send(Request::generate(std::move(g)));
    collect(client.rx);
    auto seen = rec.copy();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].index, i);
        EXPECT_EQ(seen[i].id, seen[0].id + i);
        EXPECT_EQ(seen[i].group, seen[0].group);
        // One token becomes a stop id; two tokens stay a stop text.
        EXPECT_EQ(seen[i].stop_ids, (std::vector<std::uint32_t>{kFoo}));
        EXPECT_EQ(seen[i].stop_texts, (std::vector<std::string>{"foo bar"}));
    }

    struct Trunc {
        const char* name;
        std::size_t prompt;
        std::optional<std::size_t> max_len;
        bool embedding;
        std::size_t kept;
        std::string warning;
    } cases[] = {
        {"text with a generation length", 5000, 100, false, 3996,
         "Prompt for request 0 was 904 tokens over the model maximum length. The first 1004 tokens were truncated to "
         "make space for generation."},
        {"text without", 5000, std::nullopt, false, 4095,
         "Prompt for request 0 was 904 tokens over the model maximum length. The first 905 tokens were truncated"},
        {"embedding keeps the start", 4106, std::nullopt, true, 4096,
         "Prompt for request 0 was 10 tokens over the model maximum length. The last 10 tokens were truncated to make "
         "space for generation."},
        {"exactly the maximum", 4096, std::nullopt, false, 4096, ""},
    };
    for (const Trunc& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        if (c.embedding) fake->category_ = ModelCategory::embedding();
        Recorder r;
        auto te = start_engine(std::move(fake), r.options());
        Client cl;
        GenerationRequest t = ids_request(c.prompt, cl.tx);
        t.sampling.max_len = c.max_len;
        t.truncate_sequence = true;
        if (c.embedding) t.payload = EmbedTokenIdsPayload{std::vector<std::uint32_t>(c.prompt, kFoo)};
        pv_testing::LogCapture logs;
        te.instance.sender.send(Request::generate(std::move(t)));
        collect(cl.rx, 5s);
        const auto s = r.copy();
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0].prompt_len, c.kept) << c.name;
        if (!c.warning.empty()) EXPECT_TRUE(logs.contains(c.warning)) << c.name << "\n" << logs.text();
        else EXPECT_FALSE(logs.contains("tokens over the model maximum length")) << c.name;
        te.stop();
    }

    // A generation length of the whole model leaves no prompt: refused.
    Client empty;
    GenerationRequest t = ids_request(5000, empty.tx);
    t.sampling.max_len = 4096;
    t.truncate_sequence = true;
    e.instance.sender.send(Request::generate(std::move(t)));
    auto rs = collect(empty.rx);
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ValidationError>(rs[0]));
    EXPECT_EQ(std::get<ValidationError>(rs[0]).message, "Received an empty prompt.");
    e.stop();
}

TEST(SequenceCreation, ChatRequestsRouting) {
    struct Case {
        const char* name;
        std::function<void(GenerationRequest&)> change;
        bool registered;
        bool looped;  // went through the tool-calling loop (answering on its turn channel)
    } cases[] = {
        {"plain chat", [](GenerationRequest&) {}, false, false},
        {"tools without registered callbacks",
         [](GenerationRequest& g) { g.tools = ToolDefinitions{json::parse(R"({"type":"function","function":{"name":"x"}})")}; },
         false, false},
        {"empty tools with registered callbacks", [](GenerationRequest& g) { g.tools = ToolDefinitions{}; }, true, false},
        {"a turn limit", [](GenerationRequest& g) { g.max_tool_turns = 2; }, false, true},
        {"search options", [](GenerationRequest& g) { g.search_options = WebSearchOptions{}; }, false, true},
        {"a callback URL", [](GenerationRequest& g) { g.tool_callback_url = "http://127.0.0.1:9/x"; }, false, true},
        {"internal submissions are answered directly",
         [](GenerationRequest& g) {
             g.max_tool_turns = 2;
             g.internal = true;
         },
         false, false},
    };
    for (const Case& c : cases) {
        engine::EngineOptions o;
        if (c.registered) {
            RegisteredTool t;
            t.tool.function.name = "x";
            o.tool_callbacks["x"] = t;
        }
        std::mutex m;
        std::vector<std::size_t> capacities;
        o.reasoning_setup = [&](Pipeline&, Sequence& seq) {
            std::lock_guard lock(m);
            capacities.push_back(seq.response_sender().capacity());
        };
        auto e = start_engine(std::make_unique<FakePipeline>(), o);
        Client client;
        GenerationRequest g = chat_request("hello", client.tx);
        c.change(g);
        e.instance.sender.send(Request::generate(std::move(g)));
        client.tx = {};
        const auto rs = collect(client.rx);
        ASSERT_EQ(rs.size(), 1u) << c.name;
        std::lock_guard lock(m);
        ASSERT_EQ(capacities.size(), 1u) << c.name;
        // The loop's turn channel holds one answer; the caller's holds 1024.
        EXPECT_EQ(capacities[0], c.looped ? 1u : 1024u) << c.name;
        e.stop();
    }
}

}  // namespace
