// The automatic loader: what it gathers locally and from the fake hub, the
// kind it decides, that it decides once, and the local file walk.

#include "velto-nimbrel-core/pipeline/auto/auto_loader.hpp"

#include "platform/base/error.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace velto_nimbrel_core::pipeline::auto_loader {
namespace {

namespace fs = std::filesystem;
using utils::TokenSource;
using Names = std::vector<std::string>;

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

// The inner loader the test's text-class table builds; records its loads.
struct Recorded {
    std::vector<std::string> classes;
    int loads = 0;
    std::uint64_t depth_seen = 0;
};

class RecordingLoader final : public Loader {
public:
    RecordingLoader(std::string id, std::shared_ptr<Recorded> rec) : id_(std::move(id)), rec_(std::move(rec)) {}
    SharedPipeline load_from_hub(const std::optional<std::string>&, const TokenSource&, const DtypeRequest&,
                                 const tensor::Device&, bool, device_map::DeviceMapChoice&,
                                 std::optional<velto_nimbrel_quant::IsqType>,
                                 std::optional<paged_attention::PagedCacheConfig>&) override {
        return record();
    }
    SharedPipeline load_from_paths(const ModelPaths&, const DtypeRequest&, const tensor::Device&, bool,
                                   device_map::DeviceMapChoice&, std::optional<velto_nimbrel_quant::IsqType>,
                                   std::optional<paged_attention::PagedCacheConfig>&) override {
        return record();
    }
    std::string model_id() const override { return id_; }
    ModelKind model_kind() const override {
        ModelKind k;
        k.tag = ModelKind::Tag::Adapter;
        return k;
    }

private:
    SharedPipeline record() {
        ++rec_->loads;
        rec_->depth_seen = utils::progress_suppression_depth();
        return nullptr;
    }
    std::string id_;
    std::shared_ptr<Recorded> rec_;
};

std::unique_ptr<AutoLoader> make(const std::string& id, std::shared_ptr<Recorded> rec) {
    NormalLoaderBuilder normal;
    normal.model_id = id;
    MultimodalLoaderBuilder multimodal;
    multimodal.model_id = id;
    EmbeddingLoaderBuilder embedding;
    embedding.model_id = id;
    return std::make_unique<AutoLoader>(
        id, std::nullopt, std::move(normal), std::move(multimodal), std::move(embedding),
        [rec](NormalLoaderBuilder b, const std::string& class_name) -> std::unique_ptr<Loader> {
            if (class_name != "LlamaForCausalLM")
                base::fail("Unsupported Hugging Face Transformers -CausalLM model class `{}`. Please raise an issue.",
                           class_name);
            rec->classes.push_back(class_name);
            return std::make_unique<RecordingLoader>(*b.model_id, rec);
        });
}

enum class Inner { Normal, Multimodal, Embedding, Diffusion };

bool is(const AutoLoader& a, Inner want) {
    // The inner loader is only reachable through its kind and behaviour; the
    // test's normal loader reports an adapter kind, the others a plain one.
    return want == Inner::Normal ? a.model_kind().tag == ModelKind::Tag::Adapter
                                 : a.model_kind().tag != ModelKind::Tag::Adapter;
}

TEST(AutoLoaderDecision, TableOfInputs) {
    const Names flux = {"transformer/config.json", "vae/config.json", "ae.safetensors", "flux1-schnell.safetensors"};
    struct Case {
        const char* name;
        AutoDetectionInputs in;
        std::optional<Inner> inner;
        std::string error_or_log;
    };
    const Case cases[] = {
        {"flux layout beats config", {flux, R"({"architectures": ["LlamaForCausalLM"]})"}, Inner::Diffusion, ""},
        {"text class", {{}, R"({"architectures": ["LlamaForCausalLM"]})"}, Inner::Normal, ""},
        {"multimodal class first", {{}, R"({"architectures": ["Qwen2VLForConditionalGeneration"]})"}, Inner::Multimodal, ""},
        {"two classes", {{}, R"({"architectures": ["A", "B"]})"}, std::nullopt, "Expected exactly one architecture in config"},
        {"no architectures", {{}, R"({})"}, std::nullopt, "Expected exactly one architecture in config"},
        {"unknown class", {{}, R"({"architectures": ["Foo"]})"}, std::nullopt,
         "Unsupported Hugging Face Transformers -CausalLM model class `Foo`. Please raise an issue."},
        {"sentence transformers without config", {{}, std::nullopt, std::nullopt, true}, Inner::Embedding,
         "Detected `config_sentence_transformers.json`; routing via auto embedding loader."},
        {"sentence transformers names gemma", {{}, R"({"architectures": ["Gemma3TextModel"]})", std::nullopt, true},
         Inner::Embedding, "Detected `config_sentence_transformers.json`; using embedding loader `embeddinggemma`."},
        {"params.json", {{"params.json"}}, Inner::Multimodal, "Detected `params.json` in repo; routing as Voxtral."},
        {"nested params.json does not count", {{"sub/params.json"}}, std::nullopt,
         "Auto loader could not determine model type: missing `config.json` and no diffusion/speech markers found."},
        {"hub failure named", {{}, std::nullopt, HubFetchFailure{"Failed to access `config.json` for `m`: boom", 404}},
         std::nullopt, "(HTTP 404)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<Recorded>();
        auto loader = make("m", rec);
        EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Normal);
        pv_testing::LogCapture log;
        try {
            loader->build_inner(c.in);
            ASSERT_TRUE(c.inner) << "decided";
            EXPECT_TRUE(is(*loader, *c.inner));
            EXPECT_TRUE(log.contains(c.error_or_log)) << log.text();
        } catch (const base::Error& e) {
            EXPECT_FALSE(c.inner) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error_or_log), std::string::npos) << e.what();
            EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Normal);
        }
    }
}

TEST(AutoLoaderDecision, DecidesOnceAndARefusalLeavesTheBuildersInPlace) {
    auto rec = std::make_shared<Recorded>();
    auto loader = make("m", rec);
    EXPECT_THROW(loader->build_inner({{}, R"({"architectures": ["Foo"]})"}), base::Error);
    loader->build_inner({{}, R"({"architectures": ["LlamaForCausalLM"]})"});
    loader->build_inner({{"params.json"}});
    EXPECT_EQ(rec->classes, Names{"LlamaForCausalLM"});
    EXPECT_TRUE(is(*loader, Inner::Normal));
}

TEST(FluxLayout, WeightNames) {
    const Names base = {"transformer/config.json", "vae/config.json", "ae.safetensors"};
    struct Case {
        std::string weights;
        bool want;
    };
    const Case cases[] = {{"flux1-dev.safetensors", true},         {"x/flux12-schnell.safetensors", true},
                          {"flux-schnell.safetensors", false},     {"flux1-schnell.safetensors.bak", false}};
    for (const Case& c : cases) {
        Names files = base;
        files.push_back(c.weights);
        EXPECT_EQ(detect_flux_layout(files), c.want) << c.weights;
    }
    EXPECT_FALSE(detect_flux_layout({"transformer/config.json", "vae/config.json", "flux1-dev.safetensors"}));
}

TEST(LocalModelFiles, WalkOrderLinksAndFailures) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "m" / "a.json", "{}");
    pv_testing::write_text(dir / "m" / "sub" / "b.bin", "x");
    fs::create_directory_symlink(dir / "m", dir / "m" / "sub" / "loop");  // a cycle
    Names files = list_local_model_files(dir / "m");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Names{"a.json", "sub/b.bin"}));
    EXPECT_TRUE(list_local_model_files(dir / "m" / "a.json").empty());
    EXPECT_TRUE(list_local_model_files(dir / "missing").empty());
}

class AutoLoaderLoads : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HF_HUB_CACHE", (dir_ / "cache").string());
        env_.set("HF_HOME", (dir_ / "home").string());
        env_.set("HF_TOKEN", std::nullopt);
    }
    SharedPipeline hub_load(AutoLoader& l, bool silent) {
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        return l.load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_, tensor::Device::cpu(), silent,
                               map, std::nullopt, paged);
    }
    pv_testing::TempDir dir_;
    utils::testing::EnvGuard env_;
    F32Request f32_;
};

TEST_F(AutoLoaderLoads, LocalFolderDecidesWithoutTheHubAndDelegates) {
    const fs::path m = dir_ / "model";
    pv_testing::write_text(m / "config.json", R"({"architectures": ["LlamaForCausalLM"]})");
    env_.set("HF_ENDPOINT", "http://127.0.0.1:9");  // no hub here
    auto rec = std::make_shared<Recorded>();
    auto loader = make(m.string(), rec);
    pv_testing::LogCapture log;
    hub_load(*loader, true);
    EXPECT_EQ(rec->loads, 1);
    EXPECT_EQ(rec->depth_seen, 1u);
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    EXPECT_TRUE(log.contains("Loading `config.json` locally at `")) << log.text();
    // A second load goes to the same inner loader even though the files changed.
    pv_testing::write_text(m / "params.json", "{}");
    fs::remove(m / "config.json");
    hub_load(*loader, false);
    EXPECT_EQ(rec->loads, 2);
    EXPECT_EQ(rec->classes.size(), 1u);
}

TEST_F(AutoLoaderLoads, HubWithoutConfigCarriesTheFailureToTheDecision) {
    fs::create_directories(dir_ / "repos" / "org" / "noconf");
    pv_testing::write_text(dir_ / "repos" / "org" / "noconf" / "README.md", "x");
    fake_hub::FakeHub fake({.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env_.set("HF_ENDPOINT", fake.endpoint());
    auto loader = make("org/noconf", std::make_shared<Recorded>());
    pv_testing::LogCapture log;
    try {
        hub_load(*loader, true);
        ADD_FAILURE() << "loaded";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("org/noconf"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.contains("Auto loader could not fetch `config.json` for `org/noconf`: Failed to access `config.json` "
                             "for `org/noconf`: "))
        << log.text();
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
}

TEST_F(AutoLoaderLoads, FromPathsReadsTheConfigurationBesideItsMarker) {
    const fs::path m = dir_ / "st";
    pv_testing::write_text(m / "config_sentence_transformers.json", "{}");
    auto loader = make("org/not-local", std::make_shared<Recorded>());
    ModelPaths paths;
    paths.config_filename = m / "config.json";  // missing: no configuration text
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged;
    pv_testing::LogCapture log;
    try {
        loader->load_from_paths(paths, f32_, tensor::Device::cpu(), true, map, std::nullopt, paged);
    } catch (const base::Error&) {
        // The embedding loader cannot load through the shared interface yet.
    }
    EXPECT_TRUE(log.contains("routing via auto embedding loader")) << log.text();
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);

    // A configuration path that is a folder cannot be read: the load fails.
    auto other = make("org/x", std::make_shared<Recorded>());
    paths.config_filename = m;
    EXPECT_THROW(other->load_from_paths(paths, f32_, tensor::Device::cpu(), true, map, std::nullopt, paged),
                 base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::auto_loader
