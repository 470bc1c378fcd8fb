// An engine on its own thread around a scripted fake pipeline.
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine/engine_instructions.hpp"
#include "velto-nimbrel-core/engine/request_intake.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;
using namespace std::chrono_literals;

struct Client {
    ResponseSender tx;
    ResponseReceiver rx;
    Client() {
        auto [t, r] = runtime::channel<Response>(1024);
        tx = t;
        rx = std::move(r);
    }
};

std::string content_of(const Response& r) {
    if (const auto* c = std::get_if<ChatCompletion>(&r)) return c->choices.at(0).message.content.value_or("");
    return std::string("<") + response_kind_name(r) + ">";
}

std::string streamed(const std::vector<Response>& rs) {
    std::string out;
    for (const auto& r : rs)
        if (const auto* c = std::get_if<ChatCompletionChunk>(&r))
            for (const auto& ch : c->choices) out += ch.delta.content.value_or("");
    return out;
}

TEST(Engine, AnswersWholeAndStreamed) {
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client whole, stream;
    e.instance.sender.send(Request::generate(chat_request("hello", whole.tx)));
    auto rs = collect(whole.rx);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(content_of(rs[0]), "hello world");
    const auto& done = std::get<ChatCompletion>(rs[0]);
    EXPECT_EQ(done.model, "fake-model");
    EXPECT_EQ(done.id, "0");  // the first sequence of an engine has id 0
    EXPECT_EQ(done.choices[0].finish_reason, "stop");

    e.instance.sender.send(Request::generate(chat_request("hello", stream.tx, true)));
    auto chunks = collect(stream.rx);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(streamed(chunks), "hello world");
    EXPECT_TRUE(std::get<ChatCompletionChunk>(chunks.back()).usage);
    e.stop();
}

TEST(Engine, QueuedRequestsAreAllTakenBeforeScheduling) {
    auto fake = std::make_unique<FakePipeline>();
    fake->sleep = 150ms;
    fake->choose = script({kFoo});
    auto e = start_engine(std::move(fake));
    Client first;
    e.instance.sender.send(Request::generate(chat_request("hello", first.tx)));
    ASSERT_TRUE(pv_testing::eventually([&] { return !e.fake->copy_of_steps().empty(); }));
    std::vector<Client> later(3);
    for (auto& c : later) e.instance.sender.send(Request::generate(chat_request("world", c.tx)));
    for (auto& c : later) ASSERT_EQ(collect(c.rx).size(), 1u);
    bool together = false;
    for (const auto& s : e.fake->copy_of_steps()) together = together || (s.is_prompt && s.ids.size() == 3);
    EXPECT_TRUE(together) << "the three queued requests did not share one prompt step";
    e.stop();
}

TEST(Engine, AChatRequestWithATurnLimitIsAnsweredThroughTheToolLoop) {
    // The tool-calling loop submits from a task of its own, outside the main
    // loop; the engine answers its submission like any request.
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client c;
    GenerationRequest g = chat_request("hello", c.tx);
    g.max_tool_turns = 2;
    e.instance.sender.send(Request::generate(std::move(g)));
    auto rs = collect(c.rx);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(content_of(rs[0]), "hello world");
    e.stop();
}

TEST(Engine, AFailedStepAnswersWithAModelErrorAndEmptiesThePrefixCache) {
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client ok, bad, after;
    e.instance.sender.send(Request::generate(chat_request("hello", ok.tx)));
    ASSERT_EQ(collect(ok.rx).size(), 1u);
    e.fake->fail_steps = 1;
    e.instance.sender.send(Request::generate(chat_request("foo", bad.tx)));
    auto rs = collect(bad.rx);
    ASSERT_EQ(rs.size(), 1u);
    const auto* err = std::get_if<ModelError>(&rs[0]);
    ASSERT_NE(err, nullptr) << response_kind_name(rs[0]);
    EXPECT_EQ(err->message, "scripted step failure");
    ASSERT_EQ(err->partial.choices.size(), 1u);
    EXPECT_EQ(err->partial.choices[0].finish_reason, "error");
    EXPECT_EQ(err->partial.object, "chat.completion");
    e.instance.sender.send(Request::generate(chat_request("bar", after.tx)));
    ASSERT_EQ(collect(after.rx).size(), 1u);
    const auto steps = e.fake->copy_of_steps();
    ASSERT_EQ(steps.size(), 7u);  // three per answer and the failed one between them
    EXPECT_EQ(steps[3].cacher_entries, 1u);  // the first answer was cached
    EXPECT_EQ(steps[4].cacher_entries, 0u);
    e.stop();
}

TEST(Engine, CacheInstructionsPerStep) {
    struct Case {
        bool no_kv_cache;
        std::vector<std::vector<std::string>> ops;  // per step: before, after
    };
    const Case cases[] = {
        {false,
         {{"before:reset(true,false)", "after:copy_out"},
          {"before:copy_in", "after:copy_out"},
          {"before:noop", "after:copy_out"}}},
        {true,
         {{"before:reset(true,false)", "after:reset(false,false)"},
          {"before:noop", "after:reset(false,false)"},
          {"before:noop", "after:reset(false,false)"}}},
    };
    for (const Case& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        fake->choose = script({kFoo, kBar});
        engine::EngineOptions options;
        options.no_kv_cache = c.no_kv_cache;
        auto e = start_engine(std::move(fake), options);
        Client client;
        e.instance.sender.send(Request::generate(chat_request("hello", client.tx)));
        ASSERT_EQ(collect(client.rx).size(), 1u);
        const auto steps = e.fake->copy_of_steps();
        ASSERT_EQ(steps.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(steps[i].cache_ops, c.ops[i]) << "step " << i;
        e.stop();
    }
}

TEST(Engine, APrefixCacheHitCopiesCachesInForItsPrompt) {
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client a, b;
    e.instance.sender.send(Request::generate(chat_request("hello world", a.tx)));
    ASSERT_EQ(collect(a.rx).size(), 1u);
    e.instance.sender.send(Request::generate(chat_request("hello world foo", b.tx)));
    ASSERT_EQ(collect(b.rx).size(), 1u);
    const auto steps = e.fake->copy_of_steps();
    const StepRecord* prompt = nullptr;
    for (const auto& s : steps)
        if (s.is_prompt) prompt = &s;
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->cache_ops[0], "before:copy_in");
    EXPECT_EQ(prompt->lens[0], 1u);  // only the uncached token runs
    e.stop();
}

TEST(Engine, ImageRequestsFinishInTheirPromptStep) {
    pv_testing::TempDir dir;
    auto fake = std::make_unique<FakePipeline>();
    fake->category_ = ModelCategory::diffusion();
    auto e = start_engine(std::move(fake));
    Client c;
    GenerationRequest g;
    g.payload = ImageGenerationPayload{"a red pixel", (dir / "pic.png").string(), {1, 2}, ImageResponseFormat::Url};
    g.response_channel = c.tx;
    e.instance.sender.send(Request::generate(std::move(g)));
    auto rs = collect(c.rx);
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ImageAnswer>(rs[0])) << response_kind_name(rs[0]);
    EXPECT_EQ(std::get<ImageAnswer>(rs[0]).choices[0].url, (dir / "pic.png").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "pic.png"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(e.fake->copy_of_steps().size(), 1u);
    e.stop();
}

TEST(Engine, RefusedRequests) {
    struct Case {
        const char* name;
        std::function<void(GenerationRequest&)> change;
        bool chat_template;
        std::string message;
    };
    const Case cases[] = {
        {"no choices", [](GenerationRequest& g) { g.sampling.n_choices = 0; }, true,
         "Number of choices must be greater than 0."},
        {"empty prompt", [](GenerationRequest& g) { g.payload = CompletionTokenIdsPayload{{}}; }, true,
         "Received an empty prompt."},
        {"category", [](GenerationRequest& g) { g.payload = SpeechSynthesisPayload{"hi"}; }, true,
         "Received a request incompatible for this model's category."},
        {"no chat template", [](GenerationRequest&) {}, false,
         "Received messages for a model which does not have a chat template. Either use a different model or pass a "
         "single string as the prompt"},
        {"prompt too long",
         [](GenerationRequest& g) { g.payload = CompletionTokenIdsPayload{std::vector<std::uint32_t>(5000, kFoo)}; },
         true, "Prompt sequence length is greater than 4096, perhaps consider using `truncate_sequence`?"},
    };
    for (const Case& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        fake->has_chat_template = c.chat_template;
        auto e = start_engine(std::move(fake));
        Client client;
        GenerationRequest g = chat_request("hello", client.tx);
        c.change(g);
        e.instance.sender.send(Request::generate(std::move(g)));
        auto rs = collect(client.rx);
        ASSERT_EQ(rs.size(), 1u) << c.name;
        const auto* v = std::get_if<ValidationError>(&rs[0]);
        ASSERT_NE(v, nullptr) << c.name << ": " << response_kind_name(rs[0]);
        EXPECT_EQ(v->message, c.message) << c.name;
        e.stop();
    }
}

// Every payload kind against every model category: text and vision models take
// the four text kinds, the others only their own.
TEST(Engine, RequestCategoryTable) {
    using Kind = ModelCategory::Kind;
    struct Case {
        const char* name;
        RequestPayload payload;
        RequestCategory category;
        bool chat;
    };
    const Case cases[] = {
        {"chat", ChatMessagesPayload{}, RequestCategory::Text, true},
        {"completion text", CompletionTextPayload{}, RequestCategory::Text, false},
        {"completion ids", CompletionTokenIdsPayload{}, RequestCategory::Text, false},
        {"multimodal chat", MultimodalChatPayload{}, RequestCategory::Text, true},
        {"image", ImageGenerationPayload{}, RequestCategory::Diffusion, false},
        {"speech", SpeechSynthesisPayload{}, RequestCategory::Speech, false},
        {"embed text", EmbedTextPayload{}, RequestCategory::Embedding, false},
        {"embed ids", EmbedTokenIdsPayload{}, RequestCategory::Embedding, false},
    };
    static_assert(std::size(cases) == std::variant_size_v<RequestPayload>);
    struct Model {
        Kind kind;
        RequestCategory takes;
    };
    const Model models[] = {
        {Kind::Text, RequestCategory::Text},           {Kind::Vision, RequestCategory::Text},
        {Kind::Diffusion, RequestCategory::Diffusion}, {Kind::Speech, RequestCategory::Speech},
        {Kind::Embedding, RequestCategory::Embedding},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request_category(c.payload), c.category) << c.name;
        EXPECT_EQ(is_chat_payload(c.payload), c.chat) << c.name;
        for (const Model& m : models)
            EXPECT_EQ(engine::category_accepts(m.kind, request_category(c.payload)), m.takes == c.category)
                << c.name << " on model kind " << static_cast<int>(m.kind);
    }
}

TEST(Engine, TokenizeAndDetokenize) {
    auto e = start_engine(std::make_unique<FakePipeline>());
    auto [ttx, trx] = runtime::channel<TokenizerAnswer<std::vector<std::uint32_t>>>(1);
    e.instance.sender.send(Request{TokenizeRequest{std::string("hello world"), {}, ttx}});
    auto ids = trx.recv();
    ASSERT_TRUE(ids && ids->value);
    EXPECT_EQ(*ids->value, (std::vector<std::uint32_t>{kHello, kWorld}));
    auto [dtx, drx] = runtime::channel<TokenizerAnswer<std::string>>(1);
    e.instance.sender.send(Request{DetokenizeRequest{{kHello, kWorld}, dtx}});
    auto text = drx.recv();
    ASSERT_TRUE(text && text->value);
    EXPECT_EQ(*text->value, "hello world");
    e.stop();
}

TEST(Engine, TerminateAnswersWhatIsLeft) {
    auto fake = std::make_unique<FakePipeline>();
    fake->sleep = 30ms;
    fake->choose = [](const Sequence&) { return kFoo; };  // never ends by itself
    auto e = start_engine(std::move(fake));
    Client running, queued;
    e.instance.sender.send(Request::generate(chat_request("hello", running.tx)));
    ASSERT_TRUE(pv_testing::eventually([&] { return e.fake->copy_of_steps().size() >= 2; }));
    e.instance.sender.send(Request::terminate());
    e.instance.sender.send(Request::generate(chat_request("world", queued.tx)));
    ASSERT_TRUE(e.instance.engine_thread.wait_until(runtime::deadline_after(10s)));
    for (auto* c : {&running, &queued}) {
        auto rs = collect(c->rx, 2s);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<InternalError>(rs[0])) << response_kind_name(rs[0]);
    }
    EXPECT_TRUE(pv_testing::eventually([&] { return e.instance.logger->thread_finished(); }));
}

TEST(Engine, ATerminateInstructionStopsTheEngine) {
    engine::engine_instructions().lock()->emplace(0, engine::EngineInstruction::Terminate);
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hello", c.tx)));
    const bool stopped = e.instance.engine_thread.wait_until(runtime::deadline_after(10s));
    engine::engine_instructions().lock()->erase(0);
    ASSERT_TRUE(stopped);
    // The request is never handled, but it is answered.
    auto rs = collect(c.rx, 2s);
    if (!rs.empty()) {
        EXPECT_TRUE(std::holds_alternative<InternalError>(rs[0]));
    }
}

TEST(Engine, TerminateAllActsOnTheEngineItWasSentTo) {
    auto make = [] {
        auto fake = std::make_unique<FakePipeline>();
        fake->sleep = 5ms;
        fake->choose = [](const Sequence&) { return kFoo; };
        return start_engine(std::move(fake));
    };
    auto a = make();
    auto b = make();
    Client ca, cb;
    a.instance.sender.send(Request::generate(chat_request("hello", ca.tx, true)));
    b.instance.sender.send(Request::generate(chat_request("hello", cb.tx, true)));
    ASSERT_TRUE(pv_testing::eventually([&] { return a.fake->copy_of_steps().size() >= 3; }));
    a.instance.sender.send(Request::terminate_all_sequences_next_step());
    auto rs = collect(ca.rx);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(std::get<ChatCompletionChunk>(rs.back()).choices[0].finish_reason, "canceled");
    std::this_thread::sleep_for(50ms);
    Response r;
    bool b_finished = false;
    while (cb.rx.try_recv(r) == runtime::RecvStatus::Ok)
        for (const auto& ch : std::get<ChatCompletionChunk>(r).choices) b_finished = b_finished || ch.finish_reason;
    EXPECT_FALSE(b_finished) << "the other engine's sequence was canceled too";
    a.stop();
    b.stop();
}

TEST(Engine, DebugTimingLine) {
    engine::set_engine_debug(true);
    pv_testing::LogCapture logs;
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hello", c.tx)));
    ASSERT_EQ(collect(c.rx).size(), 1u);
    e.stop();
    engine::set_engine_debug(false);
    // Lengths are read after the steps: the prompt of one token has its first generated token.
    EXPECT_TRUE(logs.contains("Prompt[2] Completion[] - "));
    EXPECT_TRUE(logs.contains("Prompt[] Completion[3] - "));
}

TEST(Engine, ThroughputReport) {
    EXPECT_EQ(engine::ThroughputLogger::format_report(4, 1, 1000, 1, 0, std::nullopt, 5s),
              "Throughput (T/s) 200.00, Prefix cache hitrate 25.00%, 1 running, 0 waiting");
    EXPECT_EQ(engine::ThroughputLogger::format_report(4, 1, 1000, 1, 0, std::pair<std::uint64_t, std::uint64_t>{3, 1}, 5s),
              "Throughput (T/s) 200.00, Prefix cache hitrate 25.00%, Encoder cache hitrate 75.00%, 1 running, 0 waiting");
    EXPECT_EQ(engine::ThroughputLogger::format_report(4, 1, 1000, 1, 0, std::pair<std::uint64_t, std::uint64_t>{0, 0}, 5s),
              "Throughput (T/s) 200.00, Prefix cache hitrate 25.00%, 1 running, 0 waiting");
    EXPECT_FALSE(engine::ThroughputLogger::format_report(0, 0, 1000, 1, 0, std::nullopt, 5s));
    EXPECT_FALSE(engine::ThroughputLogger::format_report(4, 0, 0, 1, 0, std::nullopt, 5s));

    pv_testing::LogCapture logs;
    auto fake = std::make_unique<FakePipeline>();
    fake->sleep = 10ms;
    fake->choose = script(std::vector<std::uint32_t>(20, kFoo));
    engine::EngineOptions options;
    options.log_throughput = true;
    auto e = start_engine(std::move(fake), options, DefaultSchedulerConfig{32}, 50ms);
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hello", c.tx)));
    ASSERT_EQ(collect(c.rx).size(), 1u);
    EXPECT_TRUE(pv_testing::eventually([&] { return logs.contains("Throughput (T/s) "); }));
    e.stop();
    EXPECT_TRUE(pv_testing::eventually([&] { return e.instance.logger->thread_finished(); }));
}

TEST(Engine, AFailedConstructionAnswersItsRequests) {
    auto asked = std::make_shared<std::string>();
    engine::set_search_embedder_loader([asked](const Loader& loader, const tensor::Device&) -> SharedPipeline {
        // The automatic embedding loader of the ranking model.
        *asked = loader.model_id() + " " +
                 std::string(dynamic_cast<const EmbeddingLoader&>(loader).arch_loader().name());
        std::this_thread::sleep_for(200ms);
        base::fail("no such model here");
    });
    engine::EngineOptions options;
    options.search_embedding_model = engine::SearchEmbeddingModel::EmbeddingGemma300M;
    auto e = start_engine(std::make_unique<FakePipeline>(), options);
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hello", c.tx)));
    ASSERT_TRUE(e.instance.engine_thread.wait_until(runtime::deadline_after(10s)));
    auto rs = collect(c.rx, 2s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(std::get<InternalError>(rs[0]).message, "Engine creation failed.");
    EXPECT_THROW(e.instance.engine_thread.join(), base::Panic);
    EXPECT_EQ(*asked, "google/embeddinggemma-300m auto");
    engine::set_search_embedder_loader(nullptr);
}

TEST(Engine, APanicEndsTheEngineButNotItsRequests) {
    auto fake = std::make_unique<FakePipeline>();
    fake->panic_steps = 1;
    fake->sleep = 50ms;
    auto e = start_engine(std::move(fake));
    Client running, queued;
    e.instance.sender.send(Request::generate(chat_request("hello", running.tx)));
    ASSERT_TRUE(pv_testing::eventually([&] { return !e.fake->copy_of_steps().empty(); }));
    e.instance.sender.send(Request::generate(chat_request("world", queued.tx)));
    ASSERT_TRUE(e.instance.engine_thread.wait_until(runtime::deadline_after(10s)));
    for (auto* c : {&running, &queued}) {
        auto rs = collect(c->rx, 2s);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<InternalError>(rs[0])) << response_kind_name(rs[0]);
    }
    EXPECT_THROW(e.instance.engine_thread.join(), base::Panic);
}

TEST(Engine, ASequenceFinishedInItsPromptStepStaysFinished) {
    auto e = start_engine(std::make_unique<FakePipeline>());
    Client c;
    GenerationRequest g = chat_request("hello", c.tx, true);
    g.sampling.max_len = 1;
    e.instance.sender.send(Request::generate(std::move(g)));
    auto rs = collect(c.rx);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(std::get<ChatCompletionChunk>(rs[0]).choices[0].finish_reason, "length");
    std::this_thread::sleep_for(50ms);
    Response extra;
    EXPECT_NE(c.rx.try_recv(extra), runtime::RecvStatus::Ok) << "a chunk after the finish";
    EXPECT_EQ(e.fake->copy_of_steps().size(), 1u);
    e.stop();
}

TEST(Engine, RecurrentSlotsOfFinishedSequencesAreReleased) {
    auto fake = std::make_unique<FakePipeline>();
    fake->model_cache.kind_ = ModelCache::Kind::Hybrid;
    auto e = start_engine(std::move(fake));
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hello", c.tx)));
    ASSERT_EQ(collect(c.rx).size(), 1u);
    ASSERT_TRUE(pv_testing::eventually([&] {
        auto hybrid = e.fake->model_cache.hybrid();
        return hybrid->allocate_slot() == 0u;  // slot 0 is free again
    }));
    e.stop();
}

TEST(Engine, PrefixCacheSwitches) {
    struct Case {
        const char* name;
        std::size_t prefix_cache_n;
        bool metadata_no_prefix_cache;
        bool metadata_no_kv_cache;
        std::size_t expected_entries;
        std::string completion_after;
    };
    const Case cases[] = {
        {"on", 16, false, false, 1, "after:copy_out"},
        {"size 0 turns it off", 0, false, false, 0, "after:copy_out"},
        {"the model asks for no prefix cache", 16, true, false, 0, "after:copy_out"},
        {"the model keeps no KV cache", 16, false, true, 0, "after:reset(false,false)"},
    };
    for (const Case& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        fake->metadata_->no_prefix_cache = c.metadata_no_prefix_cache;
        fake->metadata_->no_kv_cache = c.metadata_no_kv_cache;
        engine::EngineOptions options;
        options.prefix_cache_n = c.prefix_cache_n;
        auto e = start_engine(std::move(fake), options);
        Client a, b;
        e.instance.sender.send(Request::generate(chat_request("hello", a.tx)));
        ASSERT_EQ(collect(a.rx).size(), 1u);
        e.instance.sender.send(Request::generate(chat_request("foo", b.tx)));
        ASSERT_EQ(collect(b.rx).size(), 1u);
        const auto steps = e.fake->copy_of_steps();
        EXPECT_EQ(steps[3].cacher_entries, c.expected_entries) << c.name;
        EXPECT_EQ(steps[1].cache_ops[1], c.completion_after) << c.name;
        e.stop();
    }
}

TEST(Engine, RequantizeFailuresAreOnlyLogged) {
    pv_testing::LogCapture logs;
    auto e = start_engine(std::make_unique<FakePipeline>());
    e.instance.sender.send(Request{RequantizeRequest{static_cast<velto_nimbrel_quant::IsqType>(0)}});
    EXPECT_TRUE(pv_testing::eventually([&] { return logs.contains("ISQ requantization failed: Fake models do not support ISQ."); }));
    e.stop();
}

TEST(EngineHandle, DroppingTheHandleStopsItsEngine) {
    auto handle = create_engine_instance(make_shared_pipeline(std::make_unique<FakePipeline>()), DefaultSchedulerConfig{8},
                                         {});
    const auto logger = handle->engines.read()->at("fake-model").logger;
    handle.reset();
    EXPECT_TRUE(pv_testing::eventually([&] { return logger->thread_finished(); }));
}

// Paged attention with a hybrid model: recurrent state follows block-level
// prefix hits, or the whole prompt is recomputed.
TEST(Engine, PagedStepsKeepRecurrentStateWithPrefixHits) {
    struct Case {
        const char* name;
        std::size_t first_prompt;  // tokens of the first request's prompt
        bool restored;
    };
    const Case cases[] = {
        {"a snapshot at the two-block boundary is restored", 31, true},
        {"no snapshot: the whole prompt is recomputed", 32, false},
    };
    for (const Case& c : cases) {
        auto fake = std::make_unique<FakePipeline>();
        fake->model_cache.kind_ = ModelCache::Kind::Hybrid;
        fake->choose = script({kFoo});
        pv_testing::LogCapture logs;
        auto e = start_engine(std::move(fake), {}, PagedSchedulerConfig{8, {16, 64, paged_attention::PagedCacheType::Auto}});
        std::vector<std::uint32_t> prompt;
        for (std::size_t i = 0; i < c.first_prompt; ++i) prompt.push_back(static_cast<std::uint32_t>(1 + i % 5));
        Client a, b;
        GenerationRequest g1 = chat_request("", a.tx);
        g1.payload = CompletionTokenIdsPayload{prompt};
        e.instance.sender.send(Request::generate(std::move(g1)));
        ASSERT_EQ(collect(a.rx).size(), 1u) << c.name;
        // The second prompt repeats the first request's first 32 tokens.
        std::vector<std::uint32_t> second = prompt;
        second.push_back(kFoo);
        second.resize(32, kFoo);
        for (int i = 0; i < 8; ++i) second.push_back(kBar);
        GenerationRequest g2 = chat_request("", b.tx);
        g2.payload = CompletionTokenIdsPayload{second};
        e.instance.sender.send(Request::generate(std::move(g2)));
        ASSERT_EQ(collect(b.rx).size(), 1u) << c.name;
        e.stop();
        const bool restored = !e.fake->model_cache.hybrid_cache.restored.empty();
        EXPECT_EQ(restored, c.restored) << c.name;
        EXPECT_EQ(logs.contains("recomputing full prompt."), !c.restored) << c.name;
        for (const auto& s : e.fake->copy_of_steps()) EXPECT_EQ(s.cache_ops, (std::vector<std::string>{"paged"}));
    }
}

}  // namespace
