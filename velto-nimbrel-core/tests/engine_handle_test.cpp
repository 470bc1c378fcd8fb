#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;
using namespace std::chrono_literals;

std::string answer_of(RequestSender sender) {
    auto [tx, rx] = runtime::channel<Response>(64);
    if (!sender.send(Request::generate(chat_request("hello", tx)))) return "<not sent>";
    auto rs = collect(rx);
    if (rs.empty()) return "<none>";
    if (const auto* c = std::get_if<ChatCompletion>(&rs[0])) return c->choices[0].message.content.value_or("");
    return response_kind_name(rs[0]);
}

template <typename T>
const EngineError* error_of(const std::variant<T, EngineError>& r) {
    return std::get_if<EngineError>(&r);
}

TEST(EngineHandle, IdsAliasesAndEntries) {
    pv_testing::LogCapture logs;
    auto handle = create_engine_instance(make_shared_pipeline(std::make_unique<FakePipeline>()), DefaultSchedulerConfig{8},
                                         {}, std::string("my-model"));
    EXPECT_TRUE(logs.contains("Pipeline input modalities are [\xF0\x9F\x93\x9D Text]"));
    EXPECT_TRUE(logs.contains("Pipeline output modalities are [\xF0\x9F\x93\x9D Text]"));
    EXPECT_EQ(std::get<std::string>(handle->resolve_model_id(std::nullopt)), "my-model");
    EXPECT_EQ(std::get<std::string>(handle->resolve_model_id(std::string("fake-model"))), "my-model");
    EXPECT_EQ(answer_of(std::get<RequestSender>(handle->sender_for_model(std::nullopt))), "hello world");
    EXPECT_EQ(answer_of(std::get<RequestSender>(handle->sender_for_model(std::string("fake-model")))), "hello world");
    const auto missing = handle->sender_for_model(std::string("nope"));
    ASSERT_TRUE(error_of(missing));
    EXPECT_EQ(error_of(missing)->to_string(), "ModelNotFound(\"nope\")");
    EXPECT_EQ(std::get<std::string>(handle->read_engine_entry(std::string("nope"))), "Model nope not found");
    const auto info = std::get<EngineInstanceInfo>(handle->read_engine_entry(std::nullopt));
    EXPECT_EQ(info.max_seq_len, 4096u);
    EXPECT_EQ(info.category.kind, ModelCategory::Kind::Text);
}

TEST(EngineHandle, DiffusionEnginesHaveNoMaximumLength) {
    auto fake = std::make_unique<FakePipeline>();
    fake->category_ = ModelCategory::diffusion();
    fake->metadata_->output_modalities = {Modality::Vision};
    pv_testing::LogCapture logs;
    auto handle = create_engine_instance(make_shared_pipeline(std::move(fake)), DefaultSchedulerConfig{8}, {});
    EXPECT_TRUE(logs.contains("Pipeline output modalities are [\xF0\x9F\x96\xBC\xEF\xB8\x8F Vision]"));
    EXPECT_FALSE(std::get<EngineInstanceInfo>(handle->read_engine_entry(std::nullopt)).max_seq_len);
}

TEST(EngineHandle, ADeadEngineIsRebootedOnItsPipeline) {
    auto handle = create_engine_instance(make_shared_pipeline(std::make_unique<FakePipeline>()), DefaultSchedulerConfig{8},
                                         {});
    {
        auto table = handle->engines.read();
        const EngineInstance& instance = table->at("fake-model");
        RequestSender s = instance.sender;
        s.send(Request::terminate());
        ASSERT_TRUE(instance.engine_thread.wait_until(runtime::deadline_after(10s)));
    }
    pv_testing::LogCapture logs;
    auto sender = handle->sender_for_model(std::nullopt);
    ASSERT_FALSE(error_of(sender));
    EXPECT_TRUE(logs.contains("Engine fake-model is dead, rebooting"));
    EXPECT_TRUE(logs.contains("Successfully rebooted engine fake-model"));
    EXPECT_EQ(answer_of(std::get<RequestSender>(sender)), "hello world");
}

// Reloads a fake pipeline, or fails at the step it is told to.
class FakeReloader final : public ModelReloader {
public:
    explicit FakeReloader(std::string fail_at) : fail_at_(std::move(fail_at)) {}
    void build_loader() override {
        if (fail_at_ == "loader") base::fail("unknown architecture");
    }
    SharedPipeline load() override {
        if (fail_at_ == "load") base::fail("weights missing");
        return make_shared_pipeline(std::make_unique<FakePipeline>());
    }

private:
    std::string fail_at_;
};

ReloadConfig reload_config(std::string fail_at) {
    ReloadConfig c;
    c.reloader = [fail_at] { return std::make_unique<FakeReloader>(fail_at); };
    c.scheduler_config = DefaultSchedulerConfig{8};
    return c;
}

TEST(EngineHandle, Reload) {
    auto handle = create_engine_instance(make_shared_pipeline(std::make_unique<FakePipeline>()), DefaultSchedulerConfig{8},
                                         {});
    for (int i = 0; i < 2; ++i) {
        auto e = handle->reload_model("ghost");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, EngineError::Kind::ModelNotFound);  // never ModelReloading
    }
    handle->unloaded_models.write()->emplace("broken", reload_config("loader"));
    auto e = handle->reload_model("broken");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EngineError::Kind::ReloadFailed);
    EXPECT_EQ(e->value, "Failed to build loader: unknown architecture");
    EXPECT_EQ(handle->unloaded_models.read()->count("broken"), 1u);
    handle->unloaded_models.write()->emplace("heavy", reload_config("load"));
    EXPECT_EQ(handle->reload_model("heavy")->value, "Failed to load model: weights missing");

    handle->unloaded_models.write()->emplace("other", reload_config(""));
    pv_testing::LogCapture logs;
    auto sender = handle->sender_for_model(std::string("other"));  // reloads on demand
    ASSERT_FALSE(error_of(sender)) << error_of(sender)->to_string();
    EXPECT_TRUE(logs.contains("Model other is unloaded, triggering auto-reload"));
    EXPECT_TRUE(logs.contains("Model other reloaded successfully"));
    EXPECT_EQ(handle->unloaded_models.read()->count("other"), 0u);
    EXPECT_EQ(answer_of(std::get<RequestSender>(sender)), "hello world");
}

TEST(EngineHandle, BlockingReloadIsRefusedOnAnEngineThread) {
    std::promise<std::optional<EngineError>> result;
    std::shared_ptr<EngineHandle> handle;
    engine::EngineOptions options;
    // A new sequence's reasoning set-up runs on the engine thread.
    options.reasoning_setup = [&](Pipeline&, Sequence&) {
        result.set_value(handle->reload_model_blocking("anything"));
    };
    handle = create_engine_instance(make_shared_pipeline(std::make_unique<FakePipeline>()), DefaultSchedulerConfig{8},
                                    options);
    auto [tx, rx] = runtime::channel<Response>(4);
    GenerationRequest g = chat_request("hello", tx);
    std::get<RequestSender>(handle->sender_for_model(std::nullopt)).send(Request::generate(std::move(g)));
    auto got = result.get_future().get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "Cannot reload model blocking from single-threaded runtime. Use reload_model() instead.");
    handle.reset();
}

TEST(EngineInstance, TheChannelHoldsTenThousandRequests) {
    std::promise<void> release;
    auto released = release.get_future().share();
    engine::set_search_embedder_loader([released](const Loader&, const tensor::Device&) {
        released.wait();
        return make_shared_pipeline(std::make_unique<FakePipeline>());
    });
    engine::EngineOptions options;
    options.search_embedding_model = engine::SearchEmbeddingModel::EmbeddingGemma300M;
    auto e = start_engine(std::make_unique<FakePipeline>(), options);
    for (std::size_t i = 0; i < kRequestChannelCapacity; ++i)
        ASSERT_EQ(e.instance.sender.try_send(Request::terminate_all_sequences_next_step()), runtime::SendStatus::Ok) << i;
    EXPECT_EQ(e.instance.sender.try_send(Request::terminate_all_sequences_next_step()), runtime::SendStatus::Full);
    release.set_value();
    EXPECT_TRUE(pv_testing::eventually(
        [&] { return e.instance.sender.try_send(Request::terminate_all_sequences_next_step()) == runtime::SendStatus::Ok; }));
    engine::set_search_embedder_loader(nullptr);
    e.stop();
}

}  // namespace
