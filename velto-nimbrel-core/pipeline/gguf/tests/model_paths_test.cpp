#include "velto-nimbrel-core/pipeline/gguf/model_paths.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

namespace fs = std::filesystem;
using utils::TokenSource;
using utils::testing::EnvGuard;

struct GgufFixture : ::testing::Test {
    pv_testing::TempDir dir;
    EnvGuard env;
    std::string quant, tok;
    void SetUp() override {
        env.set("HF_HUB_CACHE", (dir / "cache").string());
        env.set("HF_HOME", (dir / "home").string());
        quant = (dir / "quant").string();
        tok = (dir / "tok").string();
        fs::create_directories(quant);
        fs::create_directories(tok);
        for (const char* f : {"b.gguf", "a.gguf", "generation_config.json"}) pv_testing::write_text(dir / "quant" / f, "x");
        for (const char* f : {"tokenizer.json", "tokenizer_config.json", "chat_template.json"})
            pv_testing::write_text(dir / "tok" / f, "{}");
    }
    GgufModelPaths resolve(GgufModelSource s) {
        return resolve_gguf_model_paths(s, std::nullopt, TokenSource{TokenSource::NoToken{}}, true);
    }
};

TEST_F(GgufFixture, RepositoriesAndOrder) {
    pv_testing::LogCapture log;
    const auto without_tok = resolve({.quantized_model_id = quant, .quantized_filenames = {"b.gguf", "a.gguf"}});
    const auto& p = without_tok.paths;
    EXPECT_TRUE(p.tokenizer_filename.empty());
    EXPECT_TRUE(p.config_filename.empty());
    EXPECT_FALSE(p.template_filename);
    ASSERT_EQ(p.filenames.size(), 2u);
    EXPECT_EQ(p.filenames[0].filename(), "b.gguf");
    EXPECT_TRUE(p.gen_conf);
    EXPECT_FALSE(log.contains("No chat template"));
    EXPECT_TRUE(log.contains("GGUF file(s) [\"" + (dir / "quant" / "b.gguf").string() + "\", "));

    pv_testing::LogCapture log2;
    const auto with_tok = resolve({.quantized_model_id = quant, .quantized_filenames = {"a.gguf"}, .tok_model_id = tok});
    EXPECT_EQ(with_tok.paths.tokenizer_filename, dir / "tok" / "tokenizer.json");
    EXPECT_EQ(with_tok.paths.template_filename, dir / "tok" / "tokenizer_config.json");
    EXPECT_EQ(with_tok.paths.chat_template_json_filename, dir / "tok" / "chat_template.json");
    EXPECT_FALSE(with_tok.paths.gen_conf);  // looked up in the tokenizer repository
    EXPECT_TRUE(log2.contains("because no chat template file was specified."));

    try {
        resolve({.quantized_model_id = quant, .quantized_filenames = {"a.gguf", "c.gguf"}});
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "File `c.gguf` was not found at local model path `" + quant + "`.");
    }
}

TEST_F(GgufFixture, ChatTemplatePathsAndLiterals) {
    struct Case {
        std::string chat_template;
        bool literal;
    };
    const Case cases[] = {{"/x/t.jinja", false}, {"/x/t.json", false}, {"/x/t.JINJA", true},
                          {"{{ messages }}", true}};
    for (const auto& c : cases) {
        fs::path recorded;
        {
            const auto r = resolve({.quantized_model_id = quant, .quantized_filenames = {"a.gguf"},
                                    .chat_template = c.chat_template});
            ASSERT_TRUE(r.paths.template_filename);
            recorded = *r.paths.template_filename;
            EXPECT_EQ(bool(r.literal_template), c.literal) << c.chat_template;
            if (!c.literal) {
                EXPECT_EQ(recorded, c.chat_template);
                continue;
            }
            EXPECT_EQ(recorded.filename(), "chat_template.jinja");
            EXPECT_EQ(pv_testing::read_text(recorded), c.chat_template);
            struct stat st {};
            ASSERT_EQ(::stat(recorded.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::stat(recorded.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0077, 0u);
        }
        if (c.literal) {
            EXPECT_FALSE(fs::exists(recorded.parent_path())) << "removed after the load";
        }
    }
    // Two loads at once keep their own templates.
    const auto a = resolve({.quantized_model_id = quant, .quantized_filenames = {"a.gguf"}, .chat_template = "A"});
    const auto b = resolve({.quantized_model_id = quant, .quantized_filenames = {"a.gguf"}, .chat_template = "B"});
    EXPECT_NE(*a.paths.template_filename, *b.paths.template_filename);
    EXPECT_EQ(pv_testing::read_text(*a.paths.template_filename), "A");
    EXPECT_EQ(pv_testing::read_text(*b.paths.template_filename), "B");
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
