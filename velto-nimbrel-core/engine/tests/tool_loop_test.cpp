// The tool-calling loop against a scripted model: the engine's request
// channel is read by the test, which answers each submission from a script,
// while the loop runs its tools (registered callbacks, a loopback callback
// server, the web tools against loopback pages).

#include "velto-nimbrel-core/engine/tool_dispatch.hpp"
#include "velto-nimbrel-core/search/ranking.hpp"
#include "velto-nimbrel-core/search/tool_definitions.hpp"
#include "velto-nimbrel-core/search/web_tools.hpp"

#include "platform/base/error.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace velto_nimbrel_core;
using namespace std::chrono_literals;
using engine::Engine;

// What the scripted model answers to one submission.
struct Turn {
    std::string content;
    std::vector<ToolCallRecord> calls;
};

ToolCallRecord call(std::string name, std::string arguments = "{}", std::string id = "call-1") {
    ToolCallRecord c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.arguments = std::move(arguments);
    return c;
}

class CountingCallback final : public ToolCallback {
public:
    explicit CountingCallback(std::function<std::string(const FunctionCall&)> f) : f_(std::move(f)) {}
    std::string call(const FunctionCall& c) const override {
        ++calls;
        return f_(c);
    }
    mutable std::atomic<int> calls{0};

private:
    std::function<std::string(const FunctionCall&)> f_;
};

RegisteredTool registered(const std::string& name, std::shared_ptr<const ToolCallback> cb) {
    RegisteredTool t;
    t.tool.function.name = name;
    t.tool.function.description = "registered " + name;
    t.callback = std::move(cb);
    return t;
}

// An engine that is never run: the test takes its submissions.
struct ScriptedModel {
    std::shared_ptr<Engine> engine;
    std::vector<Turn> script;  // the last turn repeats
    bool stream = false;
    std::vector<GenerationRequest> submissions;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit ScriptedModel(std::vector<Turn> turns, engine::EngineOptions options = {}, bool streaming = false)
        : script(std::move(turns)), stream(streaming) {
        auto [tx, rx] = runtime::channel<Request>(kRequestChannelCapacity);
        engine = Engine::create(tx, rx, make_shared_pipeline(std::make_unique<fakes::FakePipeline>()),
                                DefaultSchedulerConfig{8}, std::move(options),
                                std::make_shared<engine::ThroughputLogger>(5s, std::nullopt));
        thread = std::thread([this] { serve(); });
    }
    ~ScriptedModel() {
        stop = true;
        thread.join();
    }

    void serve() {
        while (!stop) {
            Request r;
            if (engine->intake.receiver.recv_until(r, runtime::deadline_after(20ms)) != runtime::RecvStatus::Ok)
                continue;
            auto* g = std::get_if<std::unique_ptr<GenerationRequest>>(&r.kind);
            if (!g || !*g) continue;
            const Turn& t = script[std::min(submissions.size(), script.size() - 1)];
            ResponseSender out = (*g)->response_channel;
            submissions.push_back(std::move(**g));
            std::optional<std::vector<ToolCallRecord>> calls;
            if (!t.calls.empty()) calls = t.calls;
            if (!stream) {
                ChatCompletion c;
                ChatChoice choice;
                choice.finish_reason = calls ? "tool_calls" : "stop";
                choice.message.content = t.content;
                choice.message.tool_calls = calls;
                c.choices.push_back(choice);
                out.send(std::move(c));
            } else {
                ChatCompletionChunk text;
                ChatChunkChoice a;
                a.delta.content = t.content;
                text.choices.push_back(a);
                out.send(text);
                ChatCompletionChunk last;
                ChatChunkChoice b;
                b.finish_reason = calls ? "tool_calls" : "stop";
                b.delta.tool_calls = calls;
                last.choices.push_back(b);
                out.send(std::move(last));
            }
        }
    }
};

GenerationRequest chat(ResponseSender tx, bool stream = false) {
    GenerationRequest g = fakes::chat_request("hello", std::move(tx), stream);
    g.tool_call_matcher = std::make_shared<fakes::FakeToolCallMatcher>();
    return g;
}

// Every answer until the caller's channel closes.
std::vector<Response> all_answers(ResponseReceiver& rx) {
    std::vector<Response> out;
    for (;;) {
        Response r;
        const auto status = rx.recv_until(r, runtime::deadline_after(20s));
        if (status != runtime::RecvStatus::Ok) break;
        out.push_back(std::move(r));
    }
    return out;
}

std::string messages_json(const GenerationRequest& g) {
    json::Value list = json::Value::array();
    for (const auto& m : std::get<ChatMessagesPayload>(g.payload).messages) list.push_back(m);
    return json::write(list);
}

TEST(ToolLoop, OneTurnAddsTheCallAndTheToolMessage) {
    auto cb = std::make_shared<CountingCallback>([](const FunctionCall& c) { return "12:00 for " + c.arguments; });
    engine::EngineOptions o;
    o.tool_callbacks["get_time"] = registered("get_time", cb);
    ScriptedModel model({{"", {call("get_time", R"({"tz":"UTC"})")}}, {"done", {}}}, o);
    auto [tx, rx] = runtime::channel<Response>(8);
    GenerationRequest g = chat(tx);
    g.max_tool_turns = 4;
    model.engine->start_tool_loop(std::move(g));
    tx = {};
    auto answers = all_answers(rx);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(std::get<ChatCompletion>(answers[0]).choices[0].message.content, "done");
    ASSERT_EQ(model.submissions.size(), 2u);
    for (const GenerationRequest& s : model.submissions) {
        EXPECT_TRUE(s.internal);
        EXPECT_FALSE(s.max_tool_turns);
        EXPECT_FALSE(s.search_options);
        EXPECT_FALSE(s.tool_callback_url);
        EXPECT_EQ(s.tool_selection, ToolSelection::Automatic);
        ASSERT_TRUE(s.tools);
        ASSERT_EQ(s.tools->size(), 1u);
        EXPECT_EQ((*s.tools)[0].find("function")->find("name")->as_string(), "get_time");
    }
    EXPECT_EQ(messages_json(model.submissions[0]),
              R"([{"role":"system","content":""},{"role":"user","content":"hello"}])");
    EXPECT_EQ(messages_json(model.submissions[1]),
              R"([{"role":"system","content":""},{"role":"user","content":"hello"},)"
              R"({"role":"assistant","content":"","tool_calls":[{"id":"call-1","type":"function",)"
              R"("function":{"name":"get_time","arguments":{"tz":"UTC"}}}]},)"
              R"({"role":"tool","name":"get_time","content":"12:00 for {\"tz\":\"UTC\"}"}])");
}

TEST(ToolLoop, TurnLimitTwoCallsAndCallsNoToolCanRun) {
    struct Case {
        const char* name;
        std::vector<Turn> script;
        std::optional<std::size_t> limit;
        std::size_t submissions;
        int callback_runs;
        bool warned_two;
    } cases[] = {
        {"sixteen turns by default", {{"", {call("get_time")}}}, std::nullopt, 17, 16, false},
        {"a limit of 0 answers the first reply", {{"", {call("get_time")}}}, 0, 1, 0, false},
        {"two calls run only the first", {{"", {call("get_time"), call("get_time", "{}", "call-2")}}, {"ok", {}}}, 5, 2, 1,
         true},
        {"an unknown tool reaches the caller", {{"", {call("nobody")}}}, 5, 1, 0, false},
        {"the web tools need search options", {{"", {call(kSearchToolName, R"({"query":"x"})")}}}, 5, 1, 0, false},
    };
    for (const Case& c : cases) {
        auto cb = std::make_shared<CountingCallback>([](const FunctionCall&) { return "t"; });
        engine::EngineOptions o;
        o.tool_callbacks["get_time"] = registered("get_time", cb);
        pv_testing::LogCapture logs;
        ScriptedModel model(c.script, o);
        auto [tx, rx] = runtime::channel<Response>(8);
        GenerationRequest g = chat(tx);
        g.max_tool_turns = c.limit;
        model.engine->start_tool_loop(std::move(g));
        tx = {};
        auto answers = all_answers(rx);
        ASSERT_EQ(answers.size(), 1u) << c.name;
        const auto& last = std::get<ChatCompletion>(answers[0]);
        EXPECT_EQ(model.submissions.size(), c.submissions) << c.name;
        EXPECT_EQ(cb->calls.load(), c.callback_runs) << c.name;
        EXPECT_EQ(logs.contains("Model returned 2 tool calls; executing only the first."), c.warned_two) << c.name;
        if (c.script.size() == 1) EXPECT_TRUE(last.choices[0].message.tool_calls) << c.name;
    }
}

TEST(ToolLoop, StreamedAnswersHoldBackTheToolCallChunk) {
    struct Case {
        const char* name;
        std::optional<std::size_t> limit;
        std::vector<std::string> texts;  // contents of the chunks the caller gets
        bool last_has_call;
    } cases[] = {
        {"a tool turn", 3, {"a", "b", ""}, false},
        // At the limit the held chunk still reaches the caller with its finish reason.
        {"at the limit", 0, {"a", ""}, true},
    };
    for (const Case& c : cases) {
        auto cb = std::make_shared<CountingCallback>([](const FunctionCall&) { return "t"; });
        engine::EngineOptions o;
        o.tool_callbacks["get_time"] = registered("get_time", cb);
        ScriptedModel model({{"a", {call("get_time")}}, {"b", {}}}, o, true);
        auto [tx, rx] = runtime::channel<Response>(8);
        GenerationRequest g = chat(tx, true);
        g.max_tool_turns = c.limit;
        model.engine->start_tool_loop(std::move(g));
        tx = {};
        auto answers = all_answers(rx);
        std::vector<std::string> texts;
        for (const Response& r : answers)
            texts.push_back(std::get<ChatCompletionChunk>(r).choices[0].delta.content.value_or(""));
        EXPECT_EQ(texts, c.texts) << c.name;
        ASSERT_FALSE(answers.empty());
        const auto& last = std::get<ChatCompletionChunk>(answers.back()).choices[0];
        EXPECT_TRUE(last.finish_reason) << c.name;
        EXPECT_EQ(last.delta.tool_calls.has_value(), c.last_has_call) << c.name;
    }
}

TEST(ToolLoop, ARequestToolWinsOverARegisteredOneOfTheSameName) {
    auto cb = std::make_shared<CountingCallback>([](const FunctionCall&) { return "registered"; });
    engine::EngineOptions o;
    o.tool_callbacks["get_time"] = registered("get_time", cb);
    ScriptedModel model({{"", {call("get_time")}}}, o);
    auto [tx, rx] = runtime::channel<Response>(8);
    GenerationRequest g = chat(tx);
    g.tools = ToolDefinitions{json::parse(R"({"type":"function","function":{"name":"get_time","description":"mine"}})")};
    g.max_tool_turns = 3;
    model.engine->start_tool_loop(std::move(g));
    tx = {};
    auto answers = all_answers(rx);
    ASSERT_EQ(answers.size(), 1u);
    // The model was offered the request's definition, so the registered code does not run.
    EXPECT_EQ(cb->calls.load(), 0);
    ASSERT_EQ(model.submissions.size(), 1u);
    ASSERT_EQ(model.submissions[0].tools->size(), 1u);
    EXPECT_EQ((*model.submissions[0].tools)[0].find("function")->find("description")->as_string(), "mine");
}

TEST(ToolLoop, AStoppedEngineNeverLeavesTheCallerWaiting) {
    struct Case {
        const char* name;
        bool stop_first;  // stopped before the loop submits; else it stops holding the submission
        bool stream;
    } cases[] = {{"stopped before the submission", true, false},
                 {"stopped holding the submission", false, false},
                 {"stopped holding a streamed submission", false, true}};
    for (const Case& c : cases) {
        auto [etx, erx] = runtime::channel<Request>(kRequestChannelCapacity);
        auto engine = Engine::create(etx, erx, make_shared_pipeline(std::make_unique<fakes::FakePipeline>()),
                                     DefaultSchedulerConfig{8}, {},
                                     std::make_shared<engine::ThroughputLogger>(5s, std::nullopt));
        etx = {};
        if (c.stop_first) engine->intake.receiver.close();
        // A stopped engine that took the submission and never answers it.
        Request kept;
        std::thread taker([&] {
            if (c.stop_first) return;
            if (engine->intake.receiver.recv_until(kept, runtime::deadline_after(10s)) == runtime::RecvStatus::Ok)
                engine->intake.receiver.close();
        });
        auto [tx, rx] = runtime::channel<Response>(8);
        GenerationRequest g = chat(tx, c.stream);
        engine->start_tool_loop(std::move(g));
        tx = {};
        Response r;
        const auto first = rx.recv_until(r, runtime::deadline_after(10s));
        taker.join();
        ASSERT_EQ(first, runtime::RecvStatus::Ok) << c.name;
        ASSERT_TRUE(std::holds_alternative<InternalError>(r)) << c.name;
        EXPECT_EQ(std::get<InternalError>(r).message, "The engine stopped before the request was answered.") << c.name;
        EXPECT_EQ(rx.recv_until(r, runtime::deadline_after(5s)), runtime::RecvStatus::Closed) << c.name;
    }
}

TEST(ToolDispatch, MessageOperations) {
    ChatMessages m;
    engine::ensure_system_message(m);
    EXPECT_EQ(m.size(), 1u);
    ChatMessages dev{json::parse(R"({"role":"developer","content":"x"})")};
    engine::ensure_system_message(dev);
    EXPECT_EQ(dev.size(), 1u);
    ChatMessages calls;
    engine::append_tool_call_message(calls, call("f", "not json"));
    EXPECT_EQ(json::write(*calls[0].find("tool_calls")->as_array()[0].find("function")->find("arguments")), "\"not json\"");
}

TEST(ToolDispatch, RegisteredCallbacks) {
    auto ok = std::make_shared<CountingCallback>([](const FunctionCall&) { return "plain <text>"; });
    auto bad = std::make_shared<CountingCallback>([](const FunctionCall&) -> std::string { throw base::Error("boom"); });
    engine::EngineOptions o;
    o.tool_callbacks["ok"] = registered("ok", ok);
    o.tool_callbacks["bad"] = registered("bad", bad);
    ScriptedModel model(std::vector<Turn>{Turn{}}, o);
    pv_testing::LogCapture logs;
    EXPECT_EQ(engine::run_custom_tool(*model.engine, call("ok")), "plain <text>");
    EXPECT_EQ(engine::run_custom_tool(*model.engine, call("bad")), R"({"error":"boom","tool":"bad","status":"failed"})");
    EXPECT_TRUE(logs.contains("Tool `bad` execution failed: boom"));
    EXPECT_EQ(engine::run_custom_tool(*model.engine, call("gone")),
              R"({"error":"Tool `gone` is not registered.","tool":"gone","status":"not_found"})");
    EXPECT_TRUE(logs.contains("Tool `gone` not found in registered callbacks."));
}

TEST(ToolDispatch, CallbackUrl) {
    http::Server server;
    std::string seen_body, seen_agent;
    std::mutex m;
    server.route("POST", "/tool/(.*)", [&](const http::ServerRequest& req, http::ServerResponse& res) {
        {
            std::lock_guard lock(m);
            seen_body = req.body;
            seen_agent = std::string(req.header("User-Agent").value_or(""));
        }
        const std::string which = req.matches[1];
        if (which == "ok") res.set_body(R"({"content":"ok"})", "application/json");
        else if (which == "number") res.set_body(R"({"content":5})", "application/json");
        else if (which == "empty") res.set_body("", "text/plain");
        else if (which == "fail") res.status = 500;
        else if (which == "redirect") {
            res.status = 302;
            res.headers.set("Location", "file:///etc/passwd");
        }
    });
    server.bind(0);
    server.start();
    struct Case {
        const char* path;
        std::string output;
    } cases[] = {
        {"/tool/ok", "ok"},
        {"/tool/number", R"({"content":5})"},
        {"/tool/empty", ""},
        {"/tool/fail", R"({"error":"HTTP 500 Internal Server Error from tool callback URL: )" + server.url("/tool/fail") +
                           R"(","tool":"f","status":"failed"})"},
    };
    const json::Value body = json::Value::object({{"name", "f"}, {"arguments", "bare"}});
    for (const Case& c : cases)
        EXPECT_EQ(engine::call_tool_callback_url(server.url(c.path), body, "f"), c.output) << c.path;
    EXPECT_EQ(seen_body, R"({"name":"f","arguments":"bare"})");
    EXPECT_EQ(seen_agent, "nimbrel/0.8.2 (linux; x86_64; unix)");
    pv_testing::LogCapture logs;
    for (const std::string url : {server.url("/tool/redirect"), std::string("ftp://127.0.0.1/x"), std::string("nonsense")}) {
        const json::Value out = json::parse(engine::call_tool_callback_url(url, body, "f"));
        EXPECT_EQ(out.find("status")->as_string(), "failed") << url;
    }
    EXPECT_TRUE(logs.contains("HTTP tool callback for `f` failed: "));
}

// A results page and the pages it links, all on loopback.
struct FakeWeb {
    http::Server server;
    std::map<std::string, std::string> pages;  // path -> body
    std::string results;                       // the results page
    int results_status = 200;

    FakeWeb() {
        server.route("GET", "/html/", [this](const http::ServerRequest& req, http::ServerResponse& res) {
            res.status = results_status;
            res.set_body(results, "text/html");
            last_query = req.query;
        });
        server.route("GET", "/page/(.*)", [this](const http::ServerRequest& req, http::ServerResponse& res) {
            auto it = pages.find(req.matches[1]);
            if (it == pages.end()) {
                res.status = 404;
                res.set_body("<p>missing page</p>", "text/html");
                return;
            }
            res.set_body(it->second, "text/html");
        });
        server.bind(0);
        server.start();
        set_search_endpoint_base(server.url(""));
    }
    ~FakeWeb() { set_search_endpoint_base("https://html.duckduckgo.com"); }

    void add_result(const std::string& title, const std::string& page, const std::string& body) {
        pages[page] = body;
        results += "<div class=\"result\"><a class=\"result__title\">" + title + "</a><a class=\"result__snippet\">s " +
                   title + "</a><a class=\"result__url\">" + server.url("/page/" + page) + "</a></div>";
    }
    std::string last_query;
};

std::vector<std::string> titles_of(const std::string& output) {
    std::vector<std::string> out;
    const json::Value v = json::parse(output);
    for (const json::Value& h : v.find("output")->as_array()) out.push_back(h.find("title")->as_string());
    return out;
}

std::string words(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

TEST(WebSearchTool, Bm25OrderBudgetAndNoHits) {
    FakeWeb web;
    web.add_result("few foo", "a", "<p>" + words("hello", 40) + " foo</p>");
    web.add_result("many foo", "b", "<p>" + words("foo", 30) + "</p>");
    web.add_result("no foo", "c", "<p>" + words("bar", 10) + "</p>");
    // Capped to the budget, the huge page loses its one foo.
    web.add_result("huge", "d", "<p>" + words("hello", 5000) + " foo</p>");
    ScriptedModel model(std::vector<Turn>{Turn{}});
    pv_testing::LogCapture logs;
    WebSearchOptions low;
    low.context_size = SearchContextSize::Low;
    const std::string out = engine::run_search_tool(*model.engine, call(kSearchToolName, R"({"query":"foo"})"), low);
    // By BM25 score, equal scores by token count; the huge page (4096 tokens)
    // no longer fits once the others are in.
    EXPECT_EQ(titles_of(out), (std::vector<std::string>{"many foo", "few foo", "no foo"})) << out;
    EXPECT_EQ(web.last_query, "q=foo");
    EXPECT_TRUE(logs.contains("No embedding model loaded; falling back to BM25 ranking for web search results."));
    EXPECT_TRUE(logs.contains("Called search tool with query `foo`."));
    EXPECT_TRUE(logs.contains("s, using 81 tokens of 3 search results."));

    web.results = "<html><body>nothing</body></html>";
    EXPECT_EQ(engine::run_search_tool(*model.engine, call(kSearchToolName, R"({"query":"foo"})"), std::nullopt),
              R"({"output":[]})");
    web.results_status = 429;
    EXPECT_EQ(engine::run_search_tool(*model.engine, call(kSearchToolName, R"({"query":"foo"})"), std::nullopt),
              R"({"output":[]})");
    EXPECT_TRUE(logs.contains("Search tool execution failed: Failed to fetch search results: 429 Too Many Requests"));
    const json::Value bad = json::parse(engine::run_search_tool(*model.engine, call(kSearchToolName, "{}"), std::nullopt));
    EXPECT_EQ(bad.find("error")->as_string().rfind("Invalid search arguments: ", 0), 0u);
}

TEST(WebSearchTool, TheBlockingPartLogsToAConsoleOfItsOwn) {
    struct Failing final : SearchCallback {
        std::vector<SearchHit> search(const SearchFunctionParameters&) const override {
            throw base::Error("search backend down");
        }
    };
    engine::EngineOptions o;
    o.search_callback = std::make_shared<Failing>();
    ScriptedModel model(std::vector<Turn>{Turn{}}, o);
    pv_testing::TempDir dir;
    logging::Config c;
    c.outputs = {logging::file_output(dir / "app.log")};
    logging::configure(c);
    ::testing::internal::CaptureStdout();
    const std::string out = engine::run_search_tool(*model.engine, call(kSearchToolName, R"({"query":"foo"})"), {});
    const std::string console = ::testing::internal::GetCapturedStdout();
    logging::flush();
    const std::string app = pv_testing::read_text(dir / "app.log");
    logging::configure({});
    EXPECT_EQ(out, R"({"output":[]})");
    EXPECT_NE(console.find("[ERROR][velto_nimbrel_core::engine::tool_dispatch] Search tool execution failed: search "
                           "backend down"),
              std::string::npos)
        << console;
    EXPECT_EQ(app.find("Search tool execution failed"), std::string::npos) << app;
    // Outside the blocking part the application's log applies.
    EXPECT_NE(app.find("Web search executed in"), std::string::npos) << app;
    EXPECT_EQ(console.find("Web search executed in"), std::string::npos) << console;
}

TEST(WebSearchTool, UrlQueriesAndPercentEncoding) {
    FakeWeb web;
    web.pages["p"] = "<p>hello world</p>";
    const auto hits = web_search({"\"" + web.server.url("/page/p") + "\""});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, web.server.url("/page/p"));
    EXPECT_EQ(hits[0].description, "");
    EXPECT_EQ(hits[0].content, "hello world\n");
    EXPECT_EQ(percent_encode("a b+\xC3\xA9\"~"), "a%20b%2B%C3%A9%22~");
}

TEST(ExtractionTool, OutputIsValidJsonWhateverThePageHolds) {
    FakeWeb web;
    web.pages["q"] = "<p>say \"hello\" \\ world</p><p>foo</p>";
    ScriptedModel model(std::vector<Turn>{Turn{}});
    struct Case {
        std::string url;
        std::string content;
    } cases[] = {
        {web.server.url("/page/q"), "say \"hello\" \\ world\n\nfoo\n"},
        {web.server.url("/page/none"), "missing page\n"},
        {"file:///etc/passwd", "ERROR: failed to extract content"},
        {"no scheme", "ERROR: failed to extract content"},
    };
    for (const Case& c : cases) {
        const std::string out = engine::run_extraction(
            *model.engine, call(kExtractToolName, json::write(json::Value::object({{"url", c.url}}))), std::nullopt);
        const json::Value v = json::parse(out);
        EXPECT_EQ(v.find("output")->find("url")->as_string(), c.url);
        // Contents pass the (word-level) tokenizer of the model: compare its round trip.
        const auto tok = fakes::tokenizer();
        EXPECT_EQ(v.find("output")->find("content")->as_string(), tok->decode(tok->encode_ids(c.content, false), false))
            << c.url;
    }
}

// An embedding pipeline whose vectors count the vocabulary's tokens.
class FakeEmbeddingPipeline final : public fakes::FakePipeline {
public:
    ForwardResult run_forward(const ErasedInputs& inputs, bool) override {
        const auto& in = inputs.get<EmbeddingStepInputs>();
        std::vector<float> flat;
        for (const auto& row : in.tokens) {
            std::vector<float> v(fakes::kVocab, 0.f);
            for (std::uint32_t t : row)
                if (t != fakes::kUnk) v[t] += 1.f;
            flat.insert(flat.end(), v.begin(), v.end());
        }
        ++batches;
        return EmbeddingsResult{tensor::from_vector(flat, tensor::Shape{in.tokens.size(), std::size_t{fakes::kVocab}})};
    }
    int batches = 0;
};

TEST(SearchRanking, ChunksByEmbeddingSimilarity) {
    engine::SearchEmbedder model;
    auto fake = std::make_unique<FakeEmbeddingPipeline>();
    model.tokenizer = fakes::tokenizer();
    model.max_seq_len = 10;  // "title: T | text:" (6 tokens) leaves room for 4 words
    model.device = tensor::Device::cpu();
    model.pipeline = make_shared_pipeline(std::move(fake));
    EXPECT_TRUE(rank_search_results("foo", {}, model).empty());
    const std::vector<SearchHit> hits = {
        {"a", "", "u", "bar bar bar"},
        {"b", "", "u", "foo foo bar"},
        {"", "", "u", "  "},
        {"c", "", "u", "hello world hello world hello world hello world hello world hello world foo"},
    };
    const auto ranked = rank_search_results("foo", hits, model);
    ASSERT_FALSE(ranked.empty());
    // The long content's last window holds foo alone: the best match.
    EXPECT_EQ(ranked[0].result_index, 3u);
    EXPECT_EQ(ranked[0].text, "foo");
    EXPECT_FLOAT_EQ(ranked[0].score, 1.f);
    EXPECT_EQ(ranked[1].text, "foo foo bar");
    // Embedded with its title: "b" is a word of the vocabulary too.
    EXPECT_NEAR(ranked[1].score, 2 / std::sqrt(6.f), 1e-6);
    for (const RankedChunk& c : ranked) {
        EXPECT_NE(c.result_index, 2u);  // white space only: no chunk
        if (c.result_index == 0) {
            EXPECT_EQ(c.score, 0.f);
        }
    }
    std::uint64_t long_tokens = 0;
    std::size_t long_chunks = 0;
    for (const RankedChunk& c : ranked)
        if (c.result_index == 3) {
            long_tokens += c.token_count;
            ++long_chunks;
        }
    EXPECT_EQ(long_tokens, 13u);
    EXPECT_GE(long_chunks, 3u);
    for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].score, ranked[i].score);
}

TEST(ToolDefinitions, SearchToolsAndBuiltinNames) {
    WebSearchOptions o;
    auto defs = search_tool_definitions(o);
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].function.name, "search_the_web");
    EXPECT_EQ(defs[1].function.name, "website_content_extractor");
    EXPECT_EQ(defs[0].function.description->size(), 606u);
    EXPECT_EQ(defs[1].function.description->size(), 456u);
    EXPECT_EQ(json::write(*defs[0].function.parameters),
              R"({"type":"object","properties":{"query":{"type":"string","description":"A query for web searching."}},"required":["query"]})");
    o.location = UserLocation{"1", "2", "3", "4"};
    defs = search_tool_definitions(o);
    EXPECT_TRUE(defs[0].function.description->ends_with("}\n\nThe user's location is: 1, 3, 2, 4."));
    EXPECT_EQ(defs[1].function.description->size(), 456u);

    std::vector<tools::Tool> tools(4);
    tools[0].function.name = "web_search";
    tools[1].function.name = "search_the_web";
    tools[2].function.name = "Python";
    tools[3].function.name = "web_search";
    EXPECT_EQ(builtin_tool_names(tools), (std::vector<std::string>{"web_search", "web_search"}));
    EXPECT_EQ(search_token_budget(std::nullopt), 8192u);
    o.context_size = SearchContextSize::High;
    EXPECT_EQ(search_token_budget(o), 16384u);
}

}  // namespace
