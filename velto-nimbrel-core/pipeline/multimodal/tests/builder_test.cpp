#include "velto-nimbrel-core/pipeline/multimodal.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace velto_nimbrel_core;

MultimodalLoaderBuilder builder() {
    MultimodalLoaderBuilder b;
    b.model_id = "org/model";
    b.chat_template = "template.jinja";
    return b;
}

const MultimodalLoader& as_multimodal(const std::unique_ptr<Loader>& l) { return dynamic_cast<const MultimodalLoader&>(*l); }

TEST(MultimodalLoaderBuilder, BuildsTheLoaderOfTheArchitecture) {
    const auto loader = builder().build(MultimodalLoaderKind::Gemma3n);
    const MultimodalLoader& m = as_multimodal(loader);
    EXPECT_EQ(loader->model_id(), "org/model");
    EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Normal);
    EXPECT_EQ(m.chat_template(), std::string("template.jinja"));
    EXPECT_FALSE(m.lora_adapter_ids() || m.xlora_model_id() || m.tokenizer_json());
    EXPECT_EQ(m.arch_loader(), multimodal_arch_loader(MultimodalLoaderKind::Gemma3n));
    EXPECT_FALSE(*m.token_source.read() || *m.revision.read() || *m.uqff_files.read());
    EXPECT_EQ(as_multimodal(builder().build(MultimodalLoaderKind::Auto)).arch_loader(),
              multimodal_arch_loader(MultimodalLoaderKind::Auto));
}

TEST(MultimodalLoaderBuilder, WithLoraKeepsTheLastAdapterList) {
    const auto loader = builder().with_lora({"a"}).with_lora({"b", "c"}).build(MultimodalLoaderKind::Llava);
    EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Adapter);
    EXPECT_EQ(loader->model_kind().adapter, AdapterKind::Lora);
    EXPECT_EQ(as_multimodal(loader).lora_adapter_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST(MultimodalLoaderBuilder, TheTableHoldsOneLoaderPerArchitecture) {
    std::set<const MultimodalArchLoader*> qwen;
    for (auto k : {MultimodalLoaderKind::Qwen3VL, MultimodalLoaderKind::Qwen3VLMoE, MultimodalLoaderKind::Qwen3_5,
                   MultimodalLoaderKind::Qwen3_5MoE})
        qwen.insert(multimodal_arch_loader(k).get());
    EXPECT_EQ(qwen.size(), 4u);
    EXPECT_EQ(multimodal_architecture_name(MultimodalLoaderKind::Phi3V), "phi3v");
    EXPECT_EQ(multimodal_architecture_name(MultimodalLoaderKind::Qwen3_5MoE), "qwen3_5moe");
    EXPECT_EQ(multimodal_architecture_name(MultimodalLoaderKind::Gemma4), "gemma4");
    MultimodalLoaderBuilder no_id;
    EXPECT_THROW(std::move(no_id).build(MultimodalLoaderKind::Llava), base::Panic);
}

TEST(MultimodalLoaderKind, EveryKindHasItsName) {
    const char* names[] = {"phi3v",   "idefics2", "llava_next", "llava",   "vllama",     "qwen2vl", "idefics3",
                           "minicpmo", "phi4mm",  "qwen2_5vl", "gemma3",  "mistral3",   "llama4",  "gemma3n",
                           "qwen3vl", "qwen3vlmoe", "qwen3_5", "qwen3_5moe", "voxtral", "gemma4"};
    for (std::uint8_t k = 0; k < 20; ++k)
        EXPECT_EQ(multimodal_architecture_name(static_cast<MultimodalLoaderKind>(k)), names[k]) << int(k);
}

TEST(MultimodalProcessors, TemplateActionsAndExtraTokens) {
    using K = MultimodalLoaderKind;
    EXPECT_EQ(multimodal_template_action(K::Gemma3n), TemplateAction::Keep);
    EXPECT_EQ(multimodal_template_action(K::Phi3V), TemplateAction::FlattenText);
    EXPECT_EQ(multimodal_template_action(K::Voxtral), TemplateAction::FlattenText);
    EXPECT_EQ(multimodal_extra_special_tokens(K::Qwen3VL), multimodal_extra_special_tokens(K::Qwen2VL));
    EXPECT_EQ(multimodal_extra_special_tokens(K::Qwen2VL),
              (std::vector<std::string>{"<|image_pad|>", "<|video_pad|>", "<|placeholder|>"}));
    EXPECT_TRUE(multimodal_extra_special_tokens(K::Mistral3).empty());
    EXPECT_EQ(multimodal_extra_special_tokens(K::Gemma4).size(), 7u);
}

}  // namespace
