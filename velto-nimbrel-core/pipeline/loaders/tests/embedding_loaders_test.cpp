#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace velto_nimbrel_core {
namespace {

namespace st = embedding_models::sentence_transformers;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

std::string fixture(std::string_view file) {
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core" / file);
}

TEST(EmbeddingLoaders, AnswerCausalityAndReadTheirRecords) {
    install_embedding_arch_loaders();
    struct Case {
        std::string config_file;
        std::string name;
        bool causal;
    };
    const Case cases[] = {
        {"embedding_models/embedding_gemma/tests/embeddinggemma-300m.json", "embeddinggemma", false},
        {"models/qwen3/tests/qwen3-0.6b.json", "qwen3embedding", true},
    };
    const AutoEmbeddingLoader automatic;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = fixture(c.config_file);
        const EmbeddingArchLoader& chosen = AutoEmbeddingLoader::get_loader(config);
        EXPECT_EQ(chosen.name(), c.name);
        EXPECT_EQ(chosen.causal_attention("not json"), c.causal);
        EXPECT_EQ(automatic.causal_attention(config), c.causal);
        EXPECT_EQ(automatic.config_repr(config)->debug(), chosen.config_repr(config)->debug());
        EXPECT_NE(error_of([&] { (void)chosen.config_repr("{}"); }).find("missing field"), std::string::npos);
        EXPECT_EQ(chosen.unmapped_peak_activation_elems("not json", {}), 0u);
    }
    EXPECT_EQ(error_of([&] { (void)automatic.causal_attention(R"({"architectures": ["Qwen3Model"]})"); }),
              "Unsupported Hugging Face Transformers model class `Qwen3Model`. Please raise an issue.");
}

TEST(ModulesJson, MatchesPythonsIndentedDump) {
    const std::vector<st::EmbeddingModule> modules = {
        {"", st::EmbeddingModuleType::Transformer},
        {"1_Pooling", st::EmbeddingModuleType::Pooling},
        {"2_Dense \"quoted\" back\\slash", st::EmbeddingModuleType::Dense},
        {"3_Normalisé \xe2\x9c\x93 tab\t nl\n \x01", st::EmbeddingModuleType::Normalize},
    };
    EXPECT_EQ(modules_json_text({}), "[]");
    const std::string python = pv_testing::system_python();
    if (python.empty()) GTEST_SKIP() << "no system python";
    pv_testing::TempDir dir;
    std::string records = "[";
    const char* types[] = {"Transformer", "Pooling", "Dense", "Normalize"};
    for (std::size_t i = 0; i < modules.size(); ++i) {
        // Paths go through a file as raw bytes so that the shell sees none of them.
        pv_testing::write_text(dir.path() / ("path" + std::to_string(i)), modules[i].path);
        records += (i ? "," : "") + std::string("(") + std::to_string(i) + ",'" + types[i] + "')";
    }
    records += "]";
    const std::string script = "import json,sys\n"
                               "d=sys.argv[1]\n"
                               "out=[{'idx':i,'name':str(i),'path':open(d+'/path'+str(i),encoding='utf-8',newline='').read(),"
                               "'type':'sentence_transformers.models.'+t} for i,t in " + records + "]\n"
                               "open(d+'/out.json','w',encoding='utf-8',newline='').write(json.dumps(out,indent=2,ensure_ascii=False))\n"
                               "open(d+'/empty.json','w').write(json.dumps([],indent=2,ensure_ascii=False))\n";
    pv_testing::write_text(dir.path() / "ref.py", script);
    const std::string cmd = python + " " + (dir.path() / "ref.py").string() + " " + dir.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(modules_json_text(modules), pv_testing::read_text(dir.path() / "out.json"));
    EXPECT_EQ(modules_json_text({}), pv_testing::read_text(dir.path() / "empty.json"));
}

}  // namespace
}  // namespace velto_nimbrel_core
