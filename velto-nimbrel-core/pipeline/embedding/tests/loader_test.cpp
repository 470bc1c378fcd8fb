#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;

EmbeddingLoaderBuilder builder() {
    EmbeddingLoaderBuilder b;
    b.model_id = "org/embedder";
    b.tokenizer_json = "/models/tokenizer.json";
    return b;
}

const EmbeddingLoader& as_embedding(const std::unique_ptr<Loader>& l) { return dynamic_cast<const EmbeddingLoader&>(*l); }

TEST(EmbeddingLoaderBuilder, TheKindChoosesTheArchitectureLoader) {
    const std::pair<std::uint8_t, std::string_view> cases[] = {{0, "embeddinggemma"}, {1, "qwen3embedding"}, {2, "auto"}};
    for (const auto& [kind, name] : cases) {
        const auto loader = builder().build(kind);
        const EmbeddingLoader& e = as_embedding(loader);
        EXPECT_EQ(e.arch_loader().name(), name);
        EXPECT_EQ(loader->model_id(), "org/embedder");
        EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Normal);
        EXPECT_EQ(e.tokenizer_json(), std::filesystem::path("/models/tokenizer.json"));
        EXPECT_FALSE(e.hub_cache() || e.lora_adapter_ids());
        EXPECT_FALSE(*e.token_source.read() || *e.revision.read() || *e.uqff_files.read());
    }
    EXPECT_THROW(builder().build(3), base::Panic);
    EXPECT_THROW(EmbeddingLoaderBuilder{}.build(2), base::Panic);
}

TEST(EmbeddingLoaderBuilder, WithLoraKeepsOnlyTheLastList) {
    const auto loader = builder().with_lora({"a"}).with_lora({"b", "c"}).build(1);
    EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Adapter);
    EXPECT_EQ(loader->model_kind().adapter, AdapterKind::Lora);
    EXPECT_EQ(as_embedding(loader).lora_adapter_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST(AutoEmbeddingLoader, FindsTheArchitectureInTheConfiguration) {
    struct Case {
        const char* config;
        const char* outcome;
    } cases[] = {
        {R"({"architectures":["Gemma3TextModel"],"model_type":"gemma3_text"})", "embeddinggemma"},
        {R"({"architectures":["Qwen3Model"]})",
         "Unsupported Hugging Face Transformers model class `Qwen3Model`. Please raise an issue."},
        {R"({"architectures":["Qwen3ForCausalLM"]})", "qwen3embedding"},
        {R"({"architectures":["BertModel"]})", "Unsupported Hugging Face Transformers model class `BertModel`. Please raise an issue."},
        {R"({"architectures":[]})", "Expected to have one name for `architectures` config field."},
        {R"({"architectures":["Qwen3Model","Gemma3TextModel"]})",
         "Expected to have one name for `architectures` config field."},
        {R"({"model_type":"qwen3"})", "missing field `architectures` at line 1 column 21"},
        {R"([["Gemma3TextModel"]])", "embeddinggemma"},
        {R"([])", "invalid length 0, expected struct AutoEmbeddingLoaderConfig with 1 element at line 1 column 1"},
        {R"({"architectures":)", "EOF while parsing a value at line 1 column 17"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            outcome = AutoEmbeddingLoader::get_loader(c.config).name();
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.config;
    }
}

}  // namespace
