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

#include <unistd.h>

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

// A Dia configuration that also names a text class.
constexpr const char* kDia = R"({"architectures": ["LlamaForCausalLM"], "version": "0.1",
  "model": {"encoder": {"n_layer": 1, "n_embd": 8, "n_hidden": 16, "n_head": 2, "head_dim": 4},
            "decoder": {"n_layer": 1, "n_embd": 8, "n_hidden": 16, "gqa_query_heads": 2, "kv_heads": 1,
                        "gqa_head_dim": 4, "cross_query_heads": 2, "cross_head_dim": 4},
            "src_vocab_size": 256, "tgt_vocab_size": 1028, "normalization_layer_epsilon": 1e-05,
            "weight_dtype": "float32", "rope_min_timescale": 1, "rope_max_timescale": 10000},
  "data": {"text_length": 8, "audio_length": 8, "channels": 2, "text_pad_value": 0, "audio_eos_value": 1024,
           "audio_pad_value": 1025, "audio_bos_value": 1026, "delay_pattern": [0, 8]}})";
// No speech loader exists in this build.
constexpr const char* kNoSpeech = "Speech model loading through the automatic loader is not available yet (model `m`).";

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
         std::nullopt,
         "Model `m` was not found or is not accessible on Hugging Face (HTTP 404). Check the model ID and your access "
         "token."},
        {"hub failure without status", {{}, std::nullopt, HubFetchFailure{"Failed to access `config.json` for `m`: boom", {}}},
         std::nullopt, "Failed to access `m` on Hugging Face: Failed to access `config.json` for `m`: boom"},
        {"hub failure beats the sentence-transformers marker",
         {{}, std::nullopt, HubFetchFailure{"x", 401}, true},
         std::nullopt,
         "Could not access `m` on Hugging Face (HTTP 401). You may need to run `nimbrel login` or set HF_TOKEN."},
        {"params.json with sentence transformers", {{"params.json"}, std::nullopt, std::nullopt, true}, Inner::Embedding,
         "routing via auto embedding loader."},
        {"gemma3 causal class is multimodal", {{}, R"({"architectures": ["Gemma3ForCausalLM"]})"}, Inner::Multimodal, ""},
        {"qwen3 with sentence transformers", {{}, R"({"architectures": ["Qwen3ForCausalLM"]})", std::nullopt, true},
         Inner::Embedding, "using embedding loader `qwen3embedding`."},
        {"first of two classes decides the embedding kind",
         {{}, R"({"architectures": ["Gemma3TextModel", "X"]})", std::nullopt, true}, Inner::Embedding,
         "using embedding loader `embeddinggemma`."},
        {"other class with sentence transformers", {{}, R"({"architectures": ["X"]})", std::nullopt, true},
         Inner::Embedding, "routing via auto embedding loader."},
        {"no architectures with sentence transformers", {{}, R"({})", std::nullopt, true}, Inner::Embedding,
         "routing via auto embedding loader."},
        {"not a JSON object", {{}, R"([1])"}, std::nullopt, ""},
        {"architectures not texts", {{}, R"({"architectures": [1]})", std::nullopt, true}, std::nullopt, ""},
        {"dia configuration beats the text table", {{}, kDia}, std::nullopt, kNoSpeech},
        {"dia configuration beats sentence transformers", {{}, kDia, std::nullopt, true}, std::nullopt, kNoSpeech},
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
    // A name that is no valid UTF-8 is listed with the replacement character.
    pv_testing::TempDir odd;
    pv_testing::write_text(odd / "w\xff.bin", "x");
    EXPECT_EQ(list_local_model_files(odd.path()), Names{"w\xEF\xBF\xBD.bin"});
    // An unreadable subfolder drops the whole list.
    pv_testing::TempDir locked;
    pv_testing::write_text(locked / "a.json", "{}");
    fs::create_directory(locked / "sub");
    fs::permissions(locked / "sub", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_TRUE(list_local_model_files(locked.path()).empty());
    }
    fs::permissions(locked / "sub", fs::perms::owner_all);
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
