// The multimodal road: a tiny model behind a fake architecture loader loads
// from a local folder and a fake hub repository through the multimodal
// loader; its pipeline, stepped by the shared step, decodes greedily as
// python3-torch does over the same file. Beside it: the file choice, UQFF
// shard discovery, the in-situ quantisation route, the calibration pass, the
// forward-step checks and refusals of bad files.

#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/loading.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/paths.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/pipeline.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/tests/tiny_model.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/added_tokens.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using utils::TokenSource;
using velto_nimbrel_quant::IsqType;

class MultimodalLoaderTest : public TinyRepoTest {
protected:
    void SetUp() override {
        make_repo("tiny/mm", R"({"architectures": ["TinyForConditionalGeneration"]})", 11);
        pv_testing::write_text(repo_ / "preprocessor_config.json", R"({"do_resize": true, "image_seq_len": 256})");
        register_multimodal_arch_loader(MultimodalLoaderKind::Gemma3n, arch_);
    }
    void TearDown() override {
        register_multimodal_arch_loader(MultimodalLoaderKind::Gemma3n, nullptr);
    }

    std::unique_ptr<Loader> loader(MultimodalLoaderSettings settings = {}, std::string model_id = "tiny/mm") {
        MultimodalLoaderBuilder b;
        b.model_id = std::move(model_id);
        b.settings = std::move(settings);
        return std::move(b).build(MultimodalLoaderKind::Gemma3n);
    }
    LocalModelPaths local() const {
        LocalModelPaths p = TinyRepoTest::local();
        p.preprocessor_config = repo_ / "preprocessor_config.json";
        return p;
    }
    SharedPipeline load_local(Loader& l, const LocalModelPaths& p, std::optional<IsqType> isq = std::nullopt) {
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        return l.load_from_paths(p, f32_, tensor::Device::cpu(), true, map, isq, paged);
    }
    std::string load_error(Loader& l, const LocalModelPaths& p, std::optional<IsqType> isq = std::nullopt) {
        try {
            load_local(l, p, isq);
        } catch (const base::Error& e) {
            return e.what();
        }
        return "loaded";
    }

    std::shared_ptr<TinyArch> arch_ = std::make_shared<TinyArch>();
};

TEST_F(MultimodalLoaderTest, FakeHubAndLocalFolderModelsDecodeAsTorchAndCarryTheirMetadata) {
    fake_hub::FakeHub fake({.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env_.set("HF_ENDPOINT", fake.endpoint());
    const auto want = torch_greedy(repo_ / "model.safetensors", kPrompts, 8);
    for (const std::string id : {std::string("tiny/mm"), repo_.string()}) {
        SCOPED_TRACE(id);
        std::unique_ptr<Loader> l = loader({}, id);
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged = paged_attention::PagedCacheConfig{};
        pv_testing::LogCapture log;
        SharedPipeline shared = l->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_,
                                                 tensor::Device::cpu(), true, map, std::nullopt, paged);
        EXPECT_FALSE(paged) << "paged attention is dropped on the processor";
        EXPECT_TRUE(log.contains("There is no CPU support for PagedAttention, disabling PagedAttention.")) << log.text();
        EXPECT_TRUE(log.contains("Loading `tokenizer.json` at `" + id + "`")) << log.text();
        EXPECT_TRUE(log.contains("Loading `preprocessor_config.json` at `" + id + "`")) << log.text();
        EXPECT_FALSE(log.contains("Loading `processor_config.json` at")) << "unlisted files are not fetched";
        EXPECT_EQ(arch_->last_attention, AttentionImplementation::Eager);
        EXPECT_EQ(arch_->depth_at_build, 2u) << "the hub load and its path load each count a silent load";
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
        const auto& mm = dynamic_cast<const MultimodalLoader&>(*l);
        EXPECT_TRUE(*mm.token_source.read());
        EXPECT_FALSE(*mm.revision.read()) << "an absent revision stays absent";

        auto guard = shared->lock();
        Pipeline& p = *guard;
        EXPECT_EQ(p.name(), id);
        EXPECT_EQ(p.category().kind, ModelCategory::Kind::Vision);
        EXPECT_EQ(p.category().prefixer, arch_->prefixer);
        const auto metadata = p.metadata();
        EXPECT_EQ(metadata->eos_tok, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(metadata->num_hidden_layers, kLayers);
        EXPECT_EQ(metadata->max_seq_len, 64u);
        EXPECT_EQ(metadata->input_modalities, (std::vector<Modality>{Modality::Text, Modality::Vision}));
        EXPECT_TRUE(metadata->no_prefix_cache);
        EXPECT_FALSE(metadata->no_kv_cache || metadata->is_xlora);
        EXPECT_EQ(metadata->activation_dtype, tensor::DType::F32);
        EXPECT_FALSE(metadata->cache_config || metadata->cache_engine);
        EXPECT_TRUE(metadata->tok_env);
        const auto* pre = static_cast<const vision_models::PreProcessorConfig*>(p.processor_config().get());
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->image_seq_len, 256u);
        EXPECT_EQ(arch_->preprocessor_seen.image_seq_len, 256u);
        EXPECT_TRUE(p.tokenizer()->token_to_id("<image_soft_token>")) << "the processor's special tokens are added";
        const auto counters = p.encoder_cache_stats();
        ASSERT_TRUE(counters);
        EXPECT_EQ(counters->hits->load(), 3u);
        auto& pipeline = static_cast<MultimodalPipeline&>(p);
        ASSERT_TRUE(pipeline.generation_defaults());
        EXPECT_EQ(pipeline.generation_defaults()->temperature, 0.7);
        EXPECT_EQ(p.sampling_defaults(), pipeline.generation_defaults()) << "through the pipeline interface";
        p.reset_request_state();
        EXPECT_EQ(arch_->last_model->resets, 1);
        if (want) EXPECT_EQ(decode(p, kPrompts), *want);
    }
    if (!want) GTEST_SKIP() << "python3-torch is not available";
}

// Which files make the model, decided by the folder's listing alone.
TEST_F(MultimodalLoaderTest, FileChoiceFollowsTheListing) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> chat_template_override;
        std::string tokenizer, config;
        std::optional<std::string> template_file;
        bool chat_template_json;
        std::string log;
    };
    const std::vector<std::string> base{"config.json", "model.safetensors"};
    const auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), base.begin(), base.end());
        return extra;
    };
    const Case cases[] = {
        {"both tokenizers", with({"tokenizer.json", "tekken.json"}), {}, "tokenizer.json", "config.json", {}, false,
         "No chat template or `tokenizer_config.json` found at `"},
        {"tekken only", with({"tekken.json"}), {}, "tekken.json", "config.json", {}, false,
         "Loading `tekken.json` (Mistral tokenizer) at `"},
        {"params over config", with({"tokenizer.json", "params.json"}), {}, "tokenizer.json", "params.json", {}, false,
         "Loading `params.json` (Mistral config) at `"},
        {"jinja over tokenizer_config", with({"tokenizer.json", "chat_template.jinja", "tokenizer_config.json",
                                              "chat_template.json"}),
         {}, "tokenizer.json", "config.json", "chat_template.jinja", true, "Loading `chat_template.jinja` at `"},
        {"override keeps chat_template.json", with({"tokenizer.json", "chat_template.jinja", "chat_template.json"}),
         "/elsewhere/t.jinja", "tokenizer.json", "config.json", "/elsewhere/t.jinja", true,
         "Using chat template file at `/elsewhere/t.jinja`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "choice" / c.name;
        fs::create_directories(folder);
        for (const auto& f : c.files) pv_testing::write_text(folder / f, f == "model.safetensors" ? "" : "{}");
        tensor::save_safetensors(tiny_weights(seed_), folder / "model.safetensors");
        MultimodalLoaderBuilder b;
        b.model_id = folder.string();
        b.chat_template = c.chat_template_override;
        std::unique_ptr<Loader> l = std::move(b).build(MultimodalLoaderKind::Gemma3n);
        pv_testing::LogCapture log;
        const LocalModelPaths p = resolve_multimodal_model_paths(dynamic_cast<MultimodalLoader&>(*l), std::nullopt,
                                                                 TokenSource{TokenSource::NoToken{}}, true);
        EXPECT_EQ(p.tokenizer_filename.filename(), c.tokenizer);
        EXPECT_EQ(p.config_filename.filename(), c.config);
        if (c.template_file && c.chat_template_override)
            EXPECT_EQ(p.template_filename, fs::path(*c.template_file));
        else if (c.template_file)
            EXPECT_EQ(p.template_filename->filename(), *c.template_file);
        else
            EXPECT_FALSE(p.template_filename);
        EXPECT_EQ(p.chat_template_json_filename.has_value(), c.chat_template_json);
        EXPECT_FALSE(p.gen_conf || p.processor_config || p.preprocessor_config);
        EXPECT_EQ(p.filenames.size(), 1u);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    // Without any tokenizer the fetch of tokenizer.json fails, and a silent
    // load leaves the quiet counter where it was.
    const fs::path bare = dir_ / "choice" / "bare";
    fs::create_directories(bare);
    pv_testing::write_text(bare / "config.json", "{}");
    std::unique_ptr<Loader> l = loader({}, bare.string());
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged;
    try {
        l->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_, tensor::Device::cpu(), true, map,
                         std::nullopt, paged);
        ADD_FAILURE() << "loaded";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    EXPECT_FALSE(*dynamic_cast<const MultimodalLoader&>(*l).token_source.read()) << "the slots stay as they were";
}

TEST_F(MultimodalLoaderTest, UqffShardsAreDiscoveredOnceEach) {
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        std::vector<std::string> from_uqff;
        std::vector<std::string> want;
        bool log;
    };
    const Case cases[] = {
        {"three shards", {"q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff"}, {"q4k-0.uqff"},
         {"q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff"}, true},
        {"one shard", {"q4k-0.uqff"}, {"q4k-0.uqff"}, {"q4k-0.uqff"}, false},
        {"counted from zero", {"x-0.uqff", "x-1.uqff"}, {"x-3.uqff"}, {"x-0.uqff", "x-1.uqff"}, true},
        {"overlaps once", {"a-0.uqff", "a-1.uqff"}, {"a-0.uqff", "a-1.uqff"}, {"a-0.uqff", "a-1.uqff"}, false},
        {"none", {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "uqff" / c.name;
        fs::create_directories(folder);
        pv_testing::write_text(folder / "config.json", "{}");
        pv_testing::write_text(folder / "tokenizer.json", tokenizer_json());
        tensor::save_safetensors(tiny_weights(seed_), folder / "model.safetensors");
        for (const auto& f : c.listed) pv_testing::write_text(folder / f, "uqff");
        MultimodalLoaderSettings s;
        s.from_uqff = std::vector<fs::path>(c.from_uqff.begin(), c.from_uqff.end());
        std::unique_ptr<Loader> l = loader(s, folder.string());
        auto& mm = dynamic_cast<MultimodalLoader&>(*l);
        pv_testing::LogCapture log;
        (void)resolve_multimodal_model_paths(mm, std::nullopt, TokenSource{TokenSource::NoToken{}}, true);
        std::vector<std::string> got;
        for (const fs::path& p : **mm.uqff_files.read()) got.push_back(p.filename().string());
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(log.contains(fmt::format("Auto-discovered {} UQFF shard files (from {} specified)", c.want.size(),
                                           c.from_uqff.size())),
                  c.log)
            << log.text();
    }
}

TEST(MultimodalIsqRoute, RouteTable) {
    using velto_nimbrel_quant::ImmediateIsqOverride;
    const std::vector<ImmediateIsqOverride> typed{{velto_nimbrel_quant::Pattern("mlp"), IsqType::Q8_0, std::nullopt}};
    struct Case {
        const char* name;
        IsqRouteInputs in;
        bool immediate, typed_immediate, loading_isq, cpu, error;
    };
    const Case cases[] = {
        {"nothing", {}, false, false, false, false, false},
        {"in_situ_quant", {.in_situ_quant = IsqType::Q4K}, true, true, false, true, false},
        {"imatrix", {.in_situ_quant = IsqType::Q4K, .imatrix = true}, false, false, true, true, false},
        {"calibration with a type", {.in_situ_quant = IsqType::Q4K, .calibration_file = true}, false, false, true, true,
         false},
        {"calibration alone", {.calibration_file = true}, false, false, false, false, false},
        {"both files", {.imatrix = true, .calibration_file = true}, false, false, true, true, true},
        {"topology override with calibration", {.calibration_file = true, .overrides = typed}, true, false, false, true,
         false},
        {"topology layer settings", {.layer_settings = true}, false, false, true, true, false},
        {"from_uqff", {.from_uqff = true}, false, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IsqRoute r = plan_isq_route(c.in);
        EXPECT_EQ(r.immediate, c.immediate);
        EXPECT_EQ(r.immediate_type.has_value(), c.typed_immediate);
        EXPECT_EQ(r.loading_isq, c.loading_isq);
        EXPECT_EQ(r.load_on_cpu, c.cpu);
        EXPECT_EQ(r.error.has_value(), c.error);
    }
}

// The immediate settings live for the load only, also when it is refused.
TEST_F(MultimodalLoaderTest, ImmediateIsqSettingsAreScopedToTheLoad) {
    arch_->immediate = {velto_nimbrel_quant::Pattern("lm_head")};
    {
        pv_testing::LogCapture log;
        const SharedPipeline kept = load_local(*loader(), local(), IsqType::Q4K);
        EXPECT_TRUE(arch_->isq_at_build) << "quantised while read";
        EXPECT_FALSE(arch_->loading_isq);
        EXPECT_TRUE(log.contains("Applying ISQ to Q4K")) << log.text();
        EXPECT_TRUE(arch_->last_model->events.empty()) << "no second quantisation";
    }
    EXPECT_FALSE(velto_nimbrel_quant::current_isq_settings());
    // A topology's name rules reach the settings with their ISQ type and device.
    {
        MultimodalLoaderSettings with_rule;
        topology::Topology rules;
        rules.patterns.push_back({velto_nimbrel_quant::Pattern("lm_head"), tensor::Device::cpu(), IsqType::Q8_0});
        with_rule.topology = rules;
        const SharedPipeline kept = load_local(*loader(with_rule), local(), IsqType::Q4K);
        ASSERT_TRUE(arch_->isq_at_build);
        ASSERT_EQ(arch_->isq_at_build->overrides.size(), 1u);
        EXPECT_EQ(arch_->isq_at_build->overrides[0].ty, IsqType::Q8_0);
        EXPECT_EQ(arch_->isq_at_build->overrides[0].device, tensor::Device::cpu());
    }
    EXPECT_FALSE(velto_nimbrel_quant::current_isq_settings());

    MultimodalLoaderSettings both;
    both.imatrix = dir_ / "m.imatrix";
    both.calibration_file = dir_ / "c.txt";
    topology::Topology topology;
    topology.patterns.push_back({velto_nimbrel_quant::Pattern("lm_head"), std::nullopt, IsqType::Q8_0});
    both.topology = topology;
    EXPECT_EQ(load_error(*loader(both), local()),
              "`imatrix` and `calibration_file` were both specified, this is not allowed.");
    EXPECT_FALSE(velto_nimbrel_quant::current_isq_settings());
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);

    // No predicates: a warning, and nothing is quantised.
    arch_->immediate.clear();
    pv_testing::LogCapture log;
    (void)load_local(*loader(), local(), IsqType::Q4K);
    EXPECT_TRUE(log.contains("No predicates for this model and ISQ setting detected. ISQ will not be applied to any "
                             "weights!"))
        << log.text();
    EXPECT_FALSE(velto_nimbrel_quant::current_isq_settings());
}

TEST_F(MultimodalLoaderTest, PostLoadQuantisationAndArtefacts) {
    struct Case {
        const char* name;
        bool write_uqff, from_uqff, imatrix;
        std::optional<IsqType> isq;
        std::vector<std::string> events;
        std::string log;
    };
    const Case cases[] = {
        {"write with immediate ISQ", true, false, false, IsqType::Q4K, {"quantize apply=false source=none uqff=true"},
         "Serializing existing ISQ tensors without additional quantization."},
        {"imatrix file", false, false, true, IsqType::Q4K, {"quantize apply=true source=file uqff=false"},
         "Applying ISQ to all ranks."},
        {"from_uqff", false, true, false, std::nullopt, {"artifacts 1"}, "Prompt chunk size is 1024."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultimodalLoaderSettings s;
        if (c.write_uqff) s.write_uqff = dir_ / "out.uqff";
        if (c.imatrix) s.imatrix = dir_ / "m.imatrix";
        if (c.from_uqff) s.from_uqff = std::vector<fs::path>{"q4k-0.uqff"};
        std::unique_ptr<Loader> l = loader(s);
        if (c.from_uqff) *dynamic_cast<MultimodalLoader&>(*l).uqff_files.write() = std::vector<fs::path>{"q4k-0.uqff"};
        pv_testing::LogCapture log;
        const SharedPipeline kept = load_local(*l, local(), c.isq);
        EXPECT_EQ(arch_->last_model->events, c.events);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

// Calibration runs the text in chunks of 1024 tokens (each after the
// template's beginning token) on an emptied cache; an ISQ type asked for
// with a calibration file quantises afterwards with the collected statistics.
TEST_F(MultimodalLoaderTest, CalibrationChunksThenQuantisesWithTheStatistics) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += "w" + std::to_string(3 + i % 29) + " ";
    pv_testing::write_text(dir_ / "calibration.txt", text);
    struct Case {
        const char* name;
        std::optional<IsqType> isq;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"statistics only", std::nullopt, {"track"}},
        {"with an ISQ type", IsqType::Q8_0, {"track", "quantize apply=true source=collected uqff=false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultimodalLoaderSettings s;
        s.calibration_file = dir_ / "calibration.txt";
        pv_testing::LogCapture log;
        const SharedPipeline kept = load_local(*loader(s), local(), c.isq);
        TinyModel& model = *arch_->last_model;
        EXPECT_EQ(model.forward_widths, (std::vector<std::size_t>{1025, 1025, 453}));
        EXPECT_EQ(model.cached_before, (std::vector<std::size_t>{0, 0, 0})) << "the cache is emptied after each chunk";
        EXPECT_EQ(model.cache().normal()->caches[0].current_seq_len(), 0u);
        EXPECT_EQ(model.events, c.events);
        EXPECT_TRUE(log.contains("Collecting imatrix from calibration file `" + (dir_ / "calibration.txt").string() +
                                 "` of 2500 tokens."))
            << log.text();
        for (const char* line : {"Processed chunk 1/3 (1025 tokens), ", "Processed chunk 3/3 (453 tokens), "})
            EXPECT_TRUE(log.contains(line)) << log.text();
    }
}

TEST_F(MultimodalLoaderTest, ForwardStepChecksItsInputs) {
    SharedPipeline shared = load_local(*loader(), local());
    auto guard = shared->lock();
    auto& pipeline = static_cast<MultimodalPipeline&>(*guard);
    auto inputs = [](bool paged) {
        VisionModelInputs in;
        in.input_ids = tensor::from_vector<std::uint32_t>({1, 7}, {1, 2});
        in.seqlen_offsets = {0};
        in.context_lens = {{1, 1}};
        in.model_specific_args = ModelSpecificArgs::of(TinyArgs{});
        if (paged) in.paged_attn_meta = PagedAttentionInputMetadata{};
        return ErasedInputs::of(std::move(in));
    };
    const ForwardResult raw = guard->run_forward(inputs(false), true);
    ASSERT_TRUE(std::holds_alternative<RawLogitsResult>(raw));
    std::vector<Sequence*> none;
    guard->reset_model_cache(none, false, false, false);
    const ForwardResult causal = guard->run_forward(inputs(false), false);
    ASSERT_TRUE(std::holds_alternative<CausalGenerationResult>(causal));
    EXPECT_EQ(std::get<CausalGenerationResult>(causal).logits.to_vec<float>(),
              std::get<RawLogitsResult>(raw).logits.to_vec<float>());
    EXPECT_FALSE(arch_->last_model->saw_paged);

    // The four combinations of cache engine and paged metadata.
    const MultimodalPipeline::Parts& parts = pipeline.parts();
    auto with_engine = std::make_shared<PipelineMetadata>(*parts.metadata);
    with_engine->cache_engine = std::make_shared<paged_attention::CacheEngine>(
        paged_attention::PagedCacheConfig{8, 2, paged_attention::PagedCacheType::Auto}, TinyShape{},
        tensor::DType::F32, tensor::Device::cpu(), std::vector<std::optional<tensor::Device>>(kLayers));
    struct Case {
        const char* name;
        bool engine, meta;
        std::string error;
    };
    const Case cases[] = {
        {"both", true, true, ""},
        {"engine without metadata", true, false,
         "Forward step expected a PagedAttention input metadata. This was not provided, please ensure that the "
         "scheduler config is correctly configured for PagedAttention."},
        {"metadata without engine", false, true,
         "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue."},
        {"neither", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultimodalLoaderTest::SetUp();  // a fresh registration of the architecture
        SharedPipeline fresh = load_local(*loader(), local());
        auto g = fresh->lock();
        auto& mp = static_cast<MultimodalPipeline&>(*g);
        if (c.engine) const_cast<MultimodalPipeline::Parts&>(mp.parts()).metadata = with_engine;
        TinyModel& model = *arch_->last_model;
        try {
            (void)g->run_forward(inputs(c.meta), false);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(model.saw_paged, c.engine);
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            EXPECT_EQ(model.forwards, 0) << "the model is not called";
        }
    }

    // Text inputs are a broken invariant; so are another model's arguments.
    TextModelInputs text;
    text.input_ids = tensor::from_vector<std::uint32_t>({1}, {1, 1});
    EXPECT_THROW(
        {
            try {
                guard->run_forward(ErasedInputs::of(std::move(text)), false);
            } catch (const base::Panic& p) {
                EXPECT_NE(std::string(p.what()).find("Downcast failed."), std::string::npos) << p.what();
                throw;
            }
        },
        base::Panic);
    struct OtherArgs {};
    VisionModelInputs foreign;
    foreign.input_ids = tensor::from_vector<std::uint32_t>({1}, {1, 1});
    foreign.seqlen_offsets = {0};
    foreign.context_lens = {{0, 1}};
    foreign.model_specific_args = ModelSpecificArgs::of(OtherArgs{});
    EXPECT_THROW(guard->run_forward(ErasedInputs::of(std::move(foreign)), false), base::Panic);

    // The AnyMoE hooks of the shared interface reach the model, which has no AnyMoE layers.
    EXPECT_THROW(guard->amoe_trainable_params(), base::Error);
    EXPECT_THROW(guard->amoe_cached_gate_outputs(), base::Error);
    EXPECT_FALSE(guard->amoe_supported());
}

// Bad outside files fail the load naming the file or the field.
TEST_F(MultimodalLoaderTest, BadFilesFailTheLoad) {
    struct Case {
        const char* name;
        std::string file, text;
        std::string named;
    };
    const Case cases[] = {
        {"generation configuration", "generation_config.json", R"({"temperature": "hot"})", "generation_config.json"},
        {"preprocessor configuration", "preprocessor_config.json", R"({"image_seq_len": "many"})", "preprocessor_config.json"},
        {"processor configuration", "processor_config.json", R"([1, 2])", "processor_config.json"},
        {"config", "config.json", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        LocalModelPaths p = local();
        p.processor_config = repo_ / "processor_config.json";
        pv_testing::write_text(repo_ / "processor_config.json", "{}");
        pv_testing::write_text(repo_ / c.file, c.text);
        if (c.file == "config.json") fs::remove(repo_ / "config.json");
        const std::string error = load_error(*loader(), p);
        EXPECT_NE(error, "loaded");
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
    // A processor_config.json alone gives the preprocessing settings; a bad
    // one only warns.
    for (const auto& [text, warned] : {std::pair{std::string(R"({"image_seq_len": 64})"), false},
                                       std::pair{std::string(R"({"do_resize": "x"})"), true}}) {
        SetUp();
        LocalModelPaths p = local();
        p.preprocessor_config.reset();
        p.processor_config = repo_ / "processor_config.json";
        pv_testing::write_text(repo_ / "processor_config.json", text);
        pv_testing::LogCapture log;
        const SharedPipeline kept = load_local(*loader(), p);
        EXPECT_EQ(log.contains("Failed to synthesize preprocessor config from processor_config.json: "), warned);
        EXPECT_EQ(arch_->preprocessor_seen.image_seq_len.has_value(), !warned) << "the default settings after a warning";
        EXPECT_TRUE(arch_->processor_seen);
    }
    // A bad Matformer table; a table without a slice name only warns.
    pv_testing::write_text(dir_ / "slices.csv", "not,a\nmatformer");
    MultimodalLoaderSettings s;
    s.matformer_config_path = dir_ / "slices.csv";
    EXPECT_NE(load_error(*loader(s), local()), "loaded");
}

TEST_F(MultimodalLoaderTest, TemplateDefaultsFillOnlyWhatIsMissing) {
    arch_->builtin_template = "{{ builtin }}";
    arch_->bos_eos = {"<s>", "</s>"};
    LocalModelPaths p = local();
    pv_testing::write_text(repo_ / "tokenizer_config.json", R"({"bos_token": "<unk>"})");
    pv_testing::LogCapture log;
    const SharedPipeline shared = load_local(*loader(), p);
    auto guard = shared->lock();
    const auto chat = guard->pipeline_chat_template();
    ASSERT_TRUE(chat->chat_template);
    EXPECT_EQ(std::get<std::string>(*chat->chat_template), "{{ builtin }}");
    EXPECT_EQ(chat_template::token_text(*chat->bos_token), "<unk>");
    EXPECT_EQ(chat_template::token_text(*chat->eos_token), "</s>");
    EXPECT_TRUE(log.contains("Using loader's built-in default chat template.")) << log.text();
}

TEST_F(MultimodalLoaderTest, AutomaticMappingSizesAMultimodalModel) {
    struct Case {
        const char* name;
        bool uqff;
        std::optional<IsqType> isq;
        std::size_t pack;
    };
    // Two unquantised records (factor 1) and two MXFP4 records (factor 3).
    const fs::path artefact = dir_ / "mixed-0.uqff";
    const auto record = [](std::uint8_t kind) {
        return tensor::from_vector<std::uint8_t>({1, 0, 0, 0, kind, 0, 0, 0}, {8});
    };
    tensor::save_safetensors({{"a", record(1)}, {"b", record(1)}, {"c", record(6)}, {"d", record(6)}}, artefact);
    const Case cases[] = {{"unquantised", false, std::nullopt, 1}, {"mean over the artefacts", true, std::nullopt, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Loader> l = loader();
        if (c.uqff) *dynamic_cast<MultimodalLoader&>(*l).uqff_files.write() = std::vector<fs::path>{artefact};
        device_map::DeviceMapChoice map = device_map::AutoDeviceMapParams{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        const SharedPipeline kept = l->load_from_paths(local(), f32_, tensor::Device::cpu(), true, map, c.isq, paged);
        EXPECT_TRUE(std::holds_alternative<device_map::ManualDeviceMap>(map));
        EXPECT_EQ(arch_->last_pack, c.pack);
    }
    EXPECT_EQ(as_multimodal_params({device_map::AutoTextParams{4096, 2}}).params.index(), 1u);
    const auto m = std::get<device_map::AutoMultimodalParams>(as_multimodal_params({device_map::AutoTextParams{4096, 2}}).params);
    EXPECT_EQ(m.max_seq_len * m.max_batch_size, 8192u);
    EXPECT_EQ(m.max_image_shape, (std::pair<std::uint64_t, std::uint64_t>{1024, 1024}));

    // Artefacts without tensors, or with a record too short for its kind tag.
    const fs::path empty = dir_ / "empty-0.uqff", short_record = dir_ / "short-0.uqff";
    tensor::save_safetensors({}, empty);
    tensor::save_safetensors({{"a", tensor::from_vector<std::uint8_t>({1, 0, 0, 0}, {4})}}, short_record);
    for (const fs::path& bad : {empty, short_record})
        EXPECT_THROW(uqff_pack_factor({bad}, tensor::DType::F32), base::Error) << bad;
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::multimodal
