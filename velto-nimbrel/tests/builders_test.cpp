// The model builders' steps: the scheduler configuration, the in-situ
// quantisation choice, the load arguments and the engine-creation record each
// builder makes, and builds refused before any load.

#include "velto-nimbrel/diffusion_model_builder.hpp"
#include "velto-nimbrel/gguf_model_builder.hpp"
#include "velto-nimbrel/lock_shared.hpp"
#include "velto-nimbrel/multimodal_model_builder.hpp"
#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel {
namespace {

using core::device_map::AutoDeviceMapParams;
using core::device_map::AutoMultimodalParams;
using core::device_map::AutoTextParams;

core::SharedPipeline fake_pipeline(std::optional<PagedAttentionConfig> cache_config) {
    auto p = std::make_unique<fakes::FakePipeline>();
    auto md = std::make_shared<core::PipelineMetadata>(*p->metadata_);
    md->cache_config = cache_config;
    p->metadata_ = md;
    return core::make_shared_pipeline(std::move(p));
}

TEST(LockShared, ChoosesTheSchedulerFromTheSettingsAndThePipeline) {
    const PagedAttentionConfig cfg{16, 64, core::paged_attention::PagedCacheType::Auto};
    struct Case {
        bool paged_given;
        bool pipeline_has_config;
        bool want_paged;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        auto pipeline = fake_pipeline(c.pipeline_has_config ? std::optional(cfg) : std::nullopt);
        const core::SchedulerConfig s = lock_shared(7, c.paged_given, pipeline);
        if (c.want_paged) {
            ASSERT_TRUE(std::holds_alternative<core::PagedSchedulerConfig>(s));
            EXPECT_EQ(std::get<core::PagedSchedulerConfig>(s).max_num_seqs, 7u);
            EXPECT_EQ(std::get<core::PagedSchedulerConfig>(s).config.num_gpu_blocks, 64u);
        } else {
            ASSERT_TRUE(std::holds_alternative<core::DefaultSchedulerConfig>(s));
            EXPECT_EQ(std::get<core::DefaultSchedulerConfig>(s).max_num_seqs, 7u);
        }
        // The pipeline lock is released again.
        EXPECT_TRUE(pipeline->try_lock().has_value());
    }
    EXPECT_THROW(lock_shared(0, false, fake_pipeline(std::nullopt)), base::Error);
    EXPECT_THROW(lock_shared(0, true, fake_pipeline(cfg)), base::Error);
}

TEST(IsqChoice, ResolvesNoneExplicitAndBitWidths) {
    EXPECT_EQ(resolve_isq(IsqChoice{}), std::nullopt);
    EXPECT_EQ(resolve_isq(IsqChoice{IsqType::Q6K}), IsqType::Q6K);
    const IsqType by_bits[] = {IsqType::Q2K, IsqType::Q3K, IsqType::Q4K, IsqType::Q5K, IsqType::Q6K, IsqType::Q8_0};
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(resolve_isq(IsqChoice{IsqChoice::Auto{i}}), by_bits[i]) << int(i);
    EXPECT_THROW(resolve_isq(IsqChoice{IsqChoice::Auto{6}}), base::Error);
}

TEST(ModelBuilders, LoadArgumentsFollowTheRecord) {
    MultimodalModelBuilder mm("google/gemma-3n-E2B-it");
    mm.isq.value = IsqChoice::Auto{2};
    mm.dtype = ModelDType::F16;
    HubLoadArgs a = mm.load_args();
    EXPECT_EQ(a.isq, IsqType::Q4K);
    EXPECT_EQ(a.dtype, ModelDType::F16);
    EXPECT_TRUE(a.silent);
    EXPECT_EQ(a.revision, std::nullopt);
    EXPECT_TRUE(a.device.is_cpu());
    const auto& mp = std::get<AutoMultimodalParams>(std::get<AutoDeviceMapParams>(a.device_map).params);
    EXPECT_EQ(mp.max_seq_len, 4096u);
    EXPECT_EQ(mp.max_batch_size, 1u);
    EXPECT_EQ(mp.max_num_images, 1u);
    EXPECT_EQ(mp.max_image_shape.first, 1024u);
    EXPECT_EQ(mp.max_image_shape.second, 1024u);
    mm.with_logging = true;
    EXPECT_FALSE(mm.load_args().silent);

    GgufModelBuilder g("org/Qwen-GGUF", {"a.gguf", "b.gguf"});
    g.hf_revision = "dev";
    a = g.load_args();
    EXPECT_EQ(a.isq, std::nullopt);
    EXPECT_EQ(a.dtype, ModelDType::Auto);
    EXPECT_EQ(a.revision, "dev");
    EXPECT_TRUE(std::holds_alternative<TokenSource::HubDefault>(a.token_source.value));
    const auto& tp = std::get<AutoTextParams>(std::get<AutoDeviceMapParams>(a.device_map).params);
    EXPECT_EQ(tp.max_seq_len, 4096u);
    EXPECT_EQ(tp.max_batch_size, 1u);
    g.device_mapping = core::device_map::ManualDeviceMap{};
    EXPECT_TRUE(std::holds_alternative<core::device_map::ManualDeviceMap>(g.load_args().device_map));

    TextModelBuilder t("microsoft/Phi-3.5-mini-instruct");
    t.isq.value = IsqType::Q4K;
    EXPECT_EQ(t.load_args().isq, IsqType::Q4K);
}

TEST(ModelBuilders, DiffusionSettingsReachTheLoader) {
    DiffusionModelBuilder plain("black-forest-labs/FLUX.1-schnell", 1);
    DiffusionModelBuilder set("black-forest-labs/FLUX.1-schnell", 0);
    set.t5_repo_owner = "tiny-owner";
    set.hub_cache = "/data/models/hub";
    set.token_source = TokenSource{TokenSource::Literal{"hf_x"}};
    set.hf_revision = "dev";
    set.dtype = ModelDType::F16;
    set.with_logging = true;
    DiffusionModelBuilder empty_token("black-forest-labs/FLUX.1-schnell", 0);
    empty_token.token_source = TokenSource{TokenSource::Literal{""}};
    struct Row {
        const char* name;
        const DiffusionModelBuilder& b;
        std::optional<std::string> owner;
        std::optional<std::filesystem::path> cache;
        std::optional<std::string> token, revision;
        std::optional<tensor::DType> dtype;
        bool silent;
    } rows[] = {
        {"set", set, "tiny-owner", "/data/models/hub", "hf_x", "dev", tensor::DType::F16, false},
        {"empty token", empty_token, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const Row& r : rows) {
        const core::DiffusionLoaderBuilder lb = r.b.loader_builder();
        EXPECT_EQ(lb.model_id, "black-forest-labs/FLUX.1-schnell") << r.name;
        EXPECT_EQ(lb.t5_repo_owner, r.owner) << r.name;
        const core::DiffusionLoadRequest q = r.b.load_request();
        EXPECT_EQ(q.cache_dir, r.cache) << r.name;
        EXPECT_EQ(q.token, r.token) << r.name;
        EXPECT_EQ(q.revision, r.revision) << r.name;
        EXPECT_EQ(q.dtype, r.dtype) << r.name;
        EXPECT_EQ(q.silent, r.silent) << r.name;
        EXPECT_TRUE(q.device.is_cpu()) << r.name;
        EXPECT_FALSE(q.explicit_device_map || q.in_situ_quantization || q.paged_attention) << r.name;
    }
    EXPECT_EQ(plain.loader_builder().t5_repo_owner, std::nullopt);
    auto pipeline = fake_pipeline(std::nullopt);
    const core::EngineBuilder e = plain.engine_builder(pipeline);
    EXPECT_EQ(e.pipeline, pipeline);
    EXPECT_EQ(std::get<core::DefaultSchedulerConfig>(e.scheduler).max_num_seqs, 32u);
    plain.max_num_seqs = 0;
    EXPECT_THROW(plain.engine_builder(pipeline), base::Error);
}

TEST(ModelBuilders, EngineRecordsCarryPrefixCacheAndReloadDescription) {
    auto pipeline = fake_pipeline(std::nullopt);
    struct Row {
        const char* name;
        core::EngineBuilder e;
        std::size_t prefix_n;
        bool no_prefix;
        core::ModelSelection::Kind kind;
    };
    MultimodalModelBuilder mm("google/gemma-3n-E2B-it");
    mm.further.from_uqff = std::vector<std::string>{"x.uqff", "y.uqff"};
    GgufModelBuilder g("org/Qwen-GGUF", {"a.gguf", "b.gguf"});
    g.no_kv_cache = true;
    TextModelBuilder t("microsoft/Phi-3.5-mini-instruct");
    t.prefix_cache_n = 4;
    const Row rows[] = {
        {"multimodal", mm.engine_builder(pipeline, core::DefaultSchedulerConfig{32}), 16, true,
         core::ModelSelection::Kind::Multimodal},
        {"gguf", g.engine_builder(pipeline, core::DefaultSchedulerConfig{32}), 16, false,
         core::ModelSelection::Kind::Gguf},
        {"text", t.engine_builder(pipeline, core::DefaultSchedulerConfig{32}), 4, false,
         core::ModelSelection::Kind::Plain},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.e.prefix_cache_n, r.prefix_n) << r.name;
        EXPECT_EQ(r.e.no_prefix_cache, r.no_prefix) << r.name;
        ASSERT_TRUE(r.e.reload) << r.name;
        EXPECT_EQ(r.e.reload->kind, r.kind) << r.name;
        EXPECT_FALSE(r.e.mcp_client_config) << r.name;
        EXPECT_EQ(r.e.pipeline, pipeline);
    }
    EXPECT_EQ(rows[0].e.no_kv_cache, false);
    EXPECT_EQ(rows[0].e.reload->from_uqff, "x.uqff;y.uqff");
    EXPECT_EQ(rows[1].e.no_kv_cache, true);
    EXPECT_EQ(rows[1].e.reload->quantized_filenames, "a.gguf;b.gguf");
    EXPECT_EQ(rows[1].e.reload->in_situ_quant, std::nullopt);
    EXPECT_EQ(rows[1].e.reload->model_id, "org/Qwen-GGUF");
}

TEST(ModelBuilders, BuildsWhoseLoaderIsMissingFailWithItsMessage) {
    // A multimodal build goes to its loader: an empty local folder lacks the tokenizer.
    pv_testing::TempDir empty;
    try {
        std::move(MultimodalModelBuilder(empty.path().string())).build();
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos) << e.what();
    }
    TextModelBuilder t("microsoft/Phi-3.5-mini-instruct");
    t.architecture = "phi-3";
    try {
        std::move(t).build();
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown text model architecture `phi-3`");
    }
}

}  // namespace
}  // namespace velto_nimbrel

namespace velto_nimbrel {
namespace {

TEST(ModelBuilders, EnginesGetTheReasoningParsersByDefault) {
    install_engine_defaults();
    ASSERT_TRUE(core::engine::default_reasoning_setup());
    auto [tx, rx] = runtime::channel<core::Request>(4);
    auto engine = core::engine::Engine::create(tx, rx, fake_pipeline(std::nullopt), core::DefaultSchedulerConfig{4}, {},
                                               std::make_shared<core::engine::ThroughputLogger>(std::chrono::seconds(5),
                                                                                                std::nullopt));
    EXPECT_TRUE(engine->tools.reasoning_setup);
}

}  // namespace
}  // namespace velto_nimbrel
