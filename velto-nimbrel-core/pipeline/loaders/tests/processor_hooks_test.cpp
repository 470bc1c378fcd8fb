#include "velto-nimbrel-core/pipeline/loaders/processor_hooks.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using K = MultimodalLoaderKind;

std::string vm_file(const std::string& path) {
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core/vision_models" / path);
}

const InputsRecord& record_of(const std::shared_ptr<const InputsProcessor>& p) {
    return dynamic_cast<const ArchInputsProcessor&>(*p).record();
}

TEST(ProcessorHooks, Gemma3nImageSequence) {
    EXPECT_EQ(gemma3n_full_image_sequence(0), "\n\n<start_of_image><end_of_image>\n\n");
    EXPECT_EQ(gemma3n_full_image_sequence(2), "\n\n<start_of_image><image_soft_token><image_soft_token><end_of_image>\n\n");
    vision_models::ProcessorConfig pc;
    pc.image_seq_len = 2;
    const auto inputs = multimodal_processor_inputs(K::Gemma3n, vm_file("gemma3n/tests/gemma-3n-e2b-it.json"), pc, {},
                                                    std::nullopt);
    const auto processor = make_arch_processor(inputs);
    const auto a = processor->inputs_processor(), b = processor->inputs_processor();
    EXPECT_NE(a, b);  // two independent records with equal contents
    EXPECT_EQ(record_of(a).full_image_sequence, gemma3n_full_image_sequence(2));
    EXPECT_EQ(record_of(b).full_image_sequence, record_of(a).full_image_sequence);
    EXPECT_EQ(std::get<processor_inputs::Gemma3n>(record_of(a).inputs.values).audio_seq_len, 188u);
}

TEST(ProcessorHooks, ExtraSpecialTokensPerKind) {
    using V = std::vector<std::string>;
    const V qwen{"<|image_pad|>", "<|video_pad|>", "<|placeholder|>"};
    const V idefics{"<fake_token_around_image>", "<image>", "<end_of_utterance>"};
    const struct {
        K kind;
        V tokens;
    } cases[] = {
        {K::Gemma3, {"<start_of_image>", "<end_of_image>", "<image_soft_token>"}},
        {K::Gemma4, {"<|image|>", "<|image>", "<image|>", "<|audio|>", "<|audio>", "<audio|>", "<|video|>"}},
        {K::Gemma3n,
         {"<image_soft_token>", "<start_of_image>", "<end_of_image>", "<audio_soft_token>", "<start_of_audio>",
          "<end_of_audio>"}},
        {K::Qwen2VL, qwen},
        {K::Qwen2_5VL, qwen},
        {K::Qwen3VL, qwen},
        {K::Qwen3VLMoE, qwen},
        {K::Qwen3_5, qwen},
        {K::Qwen3_5MoE, qwen},
        {K::Idefics2, idefics},
        {K::Idefics3, idefics},
        {K::MiniCpmO, {"<image>", "</image>", "<slice>", "</slice>", "<unk>"}},
        {K::Voxtral, {}},
        {K::Llava, {}},
        {K::Mistral3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(multimodal_architecture_name(c.kind));
        EXPECT_EQ(ArchProcessor(ProcessorInputs{c.kind, processor_inputs::MLlama{}}).extra_special_tokens(), c.tokens);
    }
}

TEST(ProcessorHooks, RecordsPerArchitecture) {
    // Idefics 3 without image_seq_len: 169.
    const auto idefics = [](std::optional<std::uint64_t> n) {
        vision_models::ProcessorConfig pc;
        pc.image_seq_len = n;
        return record_of(make_arch_processor(ProcessorInputs{K::Idefics3, processor_inputs::Idefics3{pc, std::nullopt}})
                             ->inputs_processor())
            .image_seq_len;
    };
    EXPECT_EQ(idefics(std::nullopt), 169u);
    EXPECT_EQ(idefics(64), 64u);
    // Gemma 4: pooling kernel² x the second count, 70 unless set.
    processor_inputs::Gemma4 g;
    g.pooling_kernel_size = 3;
    EXPECT_EQ(record_of(make_arch_processor(ProcessorInputs{K::Gemma4, g})->inputs_processor()).image_tokens, 9u * 70);
    g.video_max_soft_tokens = 10;
    EXPECT_EQ(record_of(make_arch_processor(ProcessorInputs{K::Gemma4, g})->inputs_processor()).image_tokens, 90u);
    // LLaVA hands out the one record it holds.
    const auto llava = make_arch_processor(ProcessorInputs{
        K::Llava, processor_inputs::Llava{vision_models::llava::Config{}, velto_nimbrel_quant::Pattern("<image>")}});
    EXPECT_EQ(llava->inputs_processor(), llava->inputs_processor());
    EXPECT_EQ(llava->inputs_processor()->kind(), InputsProcessorKind::Vision);
}

TEST(ProcessorHooks, PromptPrefixers) {
    install_multimodal_arch_loaders();
    const auto phi4 = multimodal_arch_loader(K::Phi4MM)->prompt_prefixer("{}");
    EXPECT_EQ(phi4->prefix_audio({0, 2}, "Hi"), "<|audio_1|><|audio_3|>Hi");
    EXPECT_EQ(phi4->prefix_audio({}, "Hi"), "Hi");
    EXPECT_EQ(phi4->prefix_audio({4, 4}, "Hi"), "<|audio_5|><|audio_5|>Hi");
    for (K k : {K::Llama4, K::VLlama}) {
        EXPECT_EQ(multimodal_arch_loader(k)->prompt_prefixer("{}")->prefix_image({5, 7, 9}, "P"), "<|image|><|image|><|image|>P");
        EXPECT_EQ(multimodal_arch_loader(k)->prompt_prefixer("{}")->prefix_other_media({5}, "P"), "P");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core
