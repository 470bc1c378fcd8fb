#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::normal {
namespace {

namespace fs = std::filesystem;
using utils::TokenSource;
using utils::testing::EnvGuard;
using Names = std::vector<std::string>;

TEST(SelectWeightFiles, ByNameAndKind) {
    struct Case {
        Names listing;
        bool uqff;
        Names chosen;
    };
    const Case cases[] = {
        {{"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
          "model.safetensors.index.json"},
         false,
         {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
        {{"model-00001-of-00002.safetensors", "pytorch_model-00001-of-00002.bin"}, false,
         {"model-00001-of-00002.safetensors"}},
        {{"pytorch_model-00001-of-00002.bin", "pytorch_model-00002-of-00002.bin"}, false,
         {"pytorch_model-00001-of-00002.bin", "pytorch_model-00002-of-00002.bin"}},
        {{"model-00001-of-00002.safetensors", "residual.safetensors"}, false,
         {"model-00001-of-00002.safetensors", "residual.safetensors"}},
        {{"residual.safetensors", "q4k-0.uqff"}, true, {"residual.safetensors"}},
        {{"residual.safetensors", "q4k-0.uqff"}, false, {}},
        {{"pytorch_model.bin"}, false, {}},
        {{"pytorch_model-001-of-002.bin"}, false, {}},
        {{"model-1-of-2.safetensors"}, false, {"model-1-of-2.safetensors"}},
        {{"consolidated.safetensors"}, false, {"consolidated.safetensors"}},
        // Base names are matched whole.
        {{"adapter_model.safetensors", "unet/diffusion_pytorch_model.safetensors", "text_encoder/model.safetensors"},
         false,
         {"text_encoder/model.safetensors"}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::select_weight_files(c.listing, c.uqff), c.chosen) << c.listing[0];
}

TEST(RepoFileBaseNames, LastComponentViewingTheInput) {
    const Names names = {"a/b/model.safetensors", "config.json", "dir/"};
    const auto bases = paths::repo_file_base_names(names);
    ASSERT_EQ(bases.size(), 3u);
    EXPECT_EQ(bases[0], "model.safetensors");
    EXPECT_EQ(bases[1], "config.json");
    EXPECT_EQ(bases[2], "");
    EXPECT_EQ(bases[0].data(), names[0].data() + 4) << "a view, not a copy";
}

TEST(UqffFiles, ShorthandsAndShards) {
    const Names files = {"q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff", "afq8-0.uqff", "x-0.uqff", "residual.safetensors"};
    struct Case {
        Names entries;
        Names resolved;
    };
    const Case cases[] = {
        {{"4"}, {"q4k-0.uqff"}},
        {{"Q4K"}, {"q4k-0.uqff"}},
        {{"8"}, {"afq8-0.uqff"}},
        {{"3"}, {"3"}},
        {{"q4k-1.uqff", "other"}, {"q4k-1.uqff", "other"}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_uqff_shorthands(c.entries, files), c.resolved) << c.entries[0];
    pv_testing::LogCapture log;
    resolve_uqff_shorthands({"+7"}, files);
    EXPECT_TRUE(log.contains("No UQFF file found for shorthand `+7`. Available UQFF files: [\"q4k-0.uqff\""))
        << log.text();

    struct Shards {
        std::string name;
        Names expanded;
    };
    const Shards shards[] = {
        {"q4k-0.uqff", {"q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff"}},
        {"dir/q4k-5.uqff", {"q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff"}},
        {"q5k-0.uqff", {"q5k-0.uqff"}},
        {"plain.uqff", {"plain.uqff"}},
        {"x-a.uqff", {"x-a.uqff"}},
        {"", {""}},
    };
    for (const auto& s : shards) EXPECT_EQ(expand_uqff_shards(s.name, files), s.expanded) << s.name;
}

struct LocalFixture : ::testing::Test {
    pv_testing::TempDir dir;
    EnvGuard env;
    void SetUp() override {
        env.set("HF_HUB_CACHE", (dir / "cache").string());
        env.set("HF_HOME", (dir / "home").string());
        env.set("HF_TOKEN", std::nullopt);
    }
    std::string model(const Names& files) {
        static int n = 0;
        const fs::path m = dir / ("m" + std::to_string(n++));
        fs::create_directories(m);
        for (const auto& f : files) pv_testing::write_text(m / f, "{}");
        return m.string();
    }
};

TEST_F(LocalFixture, FileChoices) {
    struct Case {
        Names files;
        std::optional<std::string> tokenizer_json, chat_template;
        std::string tokenizer, config;
        std::optional<std::string> template_file, chat_template_json, gen_conf;
        std::string logged;
    };
    const Names base = {"config.json", "model.safetensors"};
    const auto with = [&](Names extra) {
        Names all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Case cases[] = {
        {with({"tokenizer.json", "tekken.json"}), {}, {}, "tokenizer.json", "config.json", {}, {}, {},
         "No chat template or `tokenizer_config.json` found at"},
        {with({"tekken.json", "params.json"}), {}, {}, "tekken.json", "params.json", {}, {}, {},
         "Loading `tekken.json` (Mistral tokenizer) at"},
        {with({"tokenizer.json", "chat_template.jinja", "tokenizer_config.json", "chat_template.json"}), {}, {},
         "tokenizer.json", "config.json", "chat_template.jinja", "chat_template.json", {},
         "Loading `chat_template.jinja` at"},
        {with({"tokenizer.json", "tokenizer_config.json", "generation_config.json"}), {}, {}, "tokenizer.json",
         "config.json", "tokenizer_config.json", {}, "generation_config.json", "Loading `generation_config.json` at"},
        {with({"chat_template.jinja", "chat_template.json"}), "/no/such/tokenizer.json", "/my/template.jinja",
         "/no/such/tokenizer.json", "config.json", "/my/template.jinja", "chat_template.json", {},
         "Using chat template file at `/my/template.jinja`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        NormalModelSource source{.model_id = model(c.files), .tokenizer_json = c.tokenizer_json,
                                 .chat_template = c.chat_template};
        NormalModelSlots slots;
        pv_testing::LogCapture log;
        const LocalModelPaths p = resolve_normal_model_paths(source, slots, std::nullopt, TokenSource{TokenSource::NoToken{}}, true);
        const auto name = [&](const fs::path& f) { return c.tokenizer_json && f == *c.tokenizer_json ? f.string() : f.filename().string(); };
        EXPECT_EQ(name(p.tokenizer_filename), c.tokenizer);
        EXPECT_EQ(p.config_filename.filename(), c.config);
        EXPECT_EQ(p.template_filename ? std::optional(c.chat_template && *p.template_filename == *c.chat_template
                                                          ? p.template_filename->string()
                                                          : p.template_filename->filename().string())
                                      : std::nullopt,
                  c.template_file);
        EXPECT_EQ(p.chat_template_json_filename ? std::optional(p.chat_template_json_filename->filename().string())
                                                : std::nullopt,
                  c.chat_template_json);
        EXPECT_EQ(p.gen_conf ? std::optional(p.gen_conf->filename().string()) : std::nullopt, c.gen_conf);
        ASSERT_EQ(p.filenames.size(), 1u);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_FALSE(slots.revision().has_value());
    }
}

TEST_F(LocalFixture, MissingFilesFailInOrder) {
    struct Case {
        Names files;
        std::string error;
    };
    const Case cases[] = {
        {{"config.json", "model.safetensors"}, "File `tokenizer.json` was not found at local model path"},
        {{"tokenizer.json", "model.safetensors"}, "File `config.json` was not found"},
        {{"tokenizer.json", "config.json", "pytorch_model.bin"}, "Expected file with extension one of .safetensors, .pth, .pt, .bin."},
    };
    for (const auto& c : cases) {
        NormalModelSlots slots;
        try {
            resolve_normal_model_paths({.model_id = model(c.files)}, slots, std::nullopt, TokenSource{TokenSource::NoToken{}}, true);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(LocalFixture, UqffShardsDiscovered) {
    const std::string id = model({"tokenizer.json", "config.json", "residual.safetensors", "q4k-0.uqff", "q4k-1.uqff", "q4k-2.uqff"});
    NormalModelSlots slots;
    pv_testing::LogCapture log;
    const auto p = resolve_normal_model_paths({.model_id = id, .from_uqff = std::vector<fs::path>{"q4k-0.uqff"}}, slots,
                                              "dev", TokenSource{TokenSource::Literal{"t"}}, true);
    EXPECT_EQ(p.filenames.size(), 1u);
    const auto resolved = slots.resolved_uqff();
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->size(), 3u);
    EXPECT_EQ((*resolved)[2].filename(), "q4k-2.uqff");
    EXPECT_TRUE(log.contains("Auto-discovered 3 UQFF shard files (from 1 specified)"));
    EXPECT_EQ(slots.revision(), "dev");

    NormalModelSlots twice;
    pv_testing::LogCapture quiet;
    resolve_normal_model_paths({.model_id = id, .from_uqff = std::vector<fs::path>{"q4k-0.uqff", "q4k-1.uqff"}}, twice,
                               std::nullopt, TokenSource{TokenSource::NoToken{}}, true);
    EXPECT_EQ(twice.resolved_uqff()->size(), 3u);
    EXPECT_TRUE(quiet.contains("Auto-discovered 3 UQFF shard files (from 2 specified)"));
}

TEST_F(LocalFixture, FromTheFakeHub) {
    fs::create_directories(dir / "repos" / "org" / "tiny");
    for (const char* f : {"tokenizer.json", "config.json", "model.safetensors", "generation_config.json"})
        pv_testing::write_text(dir / "repos" / "org" / "tiny" / f, "{}");
    fake_hub::FakeHub fake({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", fake.endpoint());
    NormalModelSlots slots;
    const auto p = resolve_normal_model_paths({.model_id = "org/tiny"}, slots, std::nullopt,
                                              TokenSource{TokenSource::Literal{""}}, true);
    EXPECT_TRUE(fs::exists(p.tokenizer_filename));
    EXPECT_TRUE(p.config_filename.string().find((dir / "cache").string()) == 0) << p.config_filename;
    ASSERT_TRUE(p.gen_conf);
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.headers.get("authorization"), std::nullopt) << r.target;  // empty token: anonymous
        EXPECT_NE(r.target.find("main"), std::string::npos) << r.target;
    }
    EXPECT_FALSE(slots.revision());
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::normal

namespace velto_nimbrel_core::pipeline::normal {
namespace {

// UQFF files of serialised layers: the mean pack factor, and the refusals.
TEST(UqffPackFactor, IntegerMeanOfTheLayers) {
    pv_testing::TempDir dir;
    const auto bytes = [](const velto_nimbrel_quant::UqffBytes& b) {
        return tensor::from_vector(b, tensor::Shape{b.size()});
    };
    const tensor::Tensor w = tensor::from_vector(std::vector<float>(256 * 4, 0.25f), tensor::Shape{4, 256});
    const auto q4k = velto_nimbrel_quant::GgufMatMul::create(tensor::QTensor::quantize(w, tensor::GgmlDType::Q4K));
    const auto plain = velto_nimbrel_quant::UnquantLinear::create(w);
    const std::size_t f_q4k = velto_nimbrel_quant::isq_pack_factor(velto_nimbrel_quant::IsqType::Q4K, tensor::DType::F32);
    ASSERT_GT(f_q4k, 1u);
    tensor::save_safetensors({{"a", bytes(q4k->serialize())}, {"b", bytes(plain->serialize())}}, dir / "x-0.uqff");
    tensor::save_safetensors({{"c", bytes(q4k->serialize())}}, dir / "x-1.uqff");
    EXPECT_EQ(uqff_pack_factor({dir / "x-0.uqff"}, tensor::DType::F32), (f_q4k + 1) / 2);
    EXPECT_EQ(uqff_pack_factor({dir / "x-0.uqff", dir / "x-1.uqff"}, tensor::DType::F32), (2 * f_q4k + 1) / 3);

    velto_nimbrel_quant::UqffBytes bad = plain->serialize();
    bad[4] = 9;
    tensor::save_safetensors({{"bad", bytes(bad)}}, dir / "bad.uqff");
    tensor::save_safetensors({{"short", bytes({1, 0, 0})}}, dir / "short.uqff");
    tensor::save_safetensors({}, dir / "empty.uqff");
    const auto error = [&](const char* file) {
        try {
            uqff_pack_factor({dir / file}, tensor::DType::F32);
        } catch (const base::Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(error("bad.uqff"), "QuantizedSerdeType 9 is invalid.");
    EXPECT_NE(error("short.uqff").find("shorter than its record header"), std::string::npos);
    EXPECT_EQ(error("empty.uqff"), "The UQFF files hold no tensor");
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::normal
