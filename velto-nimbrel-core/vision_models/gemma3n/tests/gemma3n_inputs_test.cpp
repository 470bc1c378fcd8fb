// The Gemma 3n inputs processor over real sequences: the text-only road,
// the three-call life of a sequence with an image (expansion, take-out,
// nothing left), spans and keys, and a cached prefix covering the image.

#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"

#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include "platform/tokenizers/tokenizer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

// Words "w<i>" below 10 and the media tokens at the model's ids.
std::shared_ptr<const tokenizers::Tokenizer> tokenizer() {
    std::string vocab = R"("<unk>": 0)";
    for (int i = 3; i < 10; ++i) vocab += ", \"w" + std::to_string(i) + "\": " + std::to_string(i);
    const std::pair<const char*, int> media[] = {{"<start_of_image>", 255999}, {"<end_of_image>", 262144},
                                                 {"<image_soft_token>", 262145}, {"<start_of_audio>", 256000},
                                                 {"<end_of_audio>", 262272}, {"<audio_soft_token>", 262273}};
    std::string added;
    for (const auto& [text, id] : media) {
        vocab += ", \"" + std::string(text) + "\": " + std::to_string(id);
        added += std::string(added.empty() ? "" : ", ") + "{\"id\": " + std::to_string(id) + ", \"content\": \"" + text +
                 R"(", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true})";
    }
    return std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(
        R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [)" + added +
        R"(], "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
        "model": {"type": "WordLevel", "vocab": {)" + vocab + R"(}, "unk_token": "<unk>"}})"));
}

DynamicImage grey(std::uint32_t side) {
    DynamicImage img = ::image::new_image(side, side, ColorType::Rgb8);
    for (auto& b : img.data) b = 120;
    return img;
}

struct Fixture {
    std::shared_ptr<const tokenizers::Tokenizer> tok = tokenizer();
    std::shared_ptr<const PreProcessorConfig> config = [] {
        auto c = std::make_shared<PreProcessorConfig>();
        c->size = std::map<std::string, std::uint32_t>{{"height", 16}, {"width", 16}};
        return c;
    }();
    Gemma3nImageProcessor processor{4, 188};

    VisionModelInputs step(std::vector<Sequence*>& seqs, bool prompt) const {
        StepInputs in = processor.build_step_inputs(
            {.sequences = seqs, .tokenizer = tok, .is_prompt = prompt, .processor_config = config});
        EXPECT_EQ(in.sequence_indices.size(), seqs.size());
        return in.inputs.get<VisionModelInputs>();
    }
};

std::unique_ptr<Sequence> sequence(std::vector<std::uint32_t> tokens, std::optional<std::vector<DynamicImage>> images) {
    SequenceParams p;
    p.tokens = std::move(tokens);
    p.input_images = std::move(images);
    auto s = std::make_unique<Sequence>(std::move(p));
    if (s->multimodal().input_images)
        s->multimodal().image_hashes.assign(s->multimodal().input_images->size(), 77);
    return s;
}

TEST(Gemma3nInputs, TextOnlyStep) {
    const Fixture f;
    auto s = sequence({3, 4, 5}, std::nullopt);
    std::vector<Sequence*> seqs{s.get()};
    const VisionModelInputs v = f.step(seqs, true);
    EXPECT_EQ(v.input_ids.to_dtype(tensor::DType::U32).flatten_all().to_vec<std::uint32_t>(),
              (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_FALSE(v.pixel_values);
    const auto& args = v.model_specific_args.expect<Gemma3nSpecificArgs>("args");
    EXPECT_TRUE(args.image_hashes.empty() && args.audio_hashes.empty());
    EXPECT_FALSE(args.audio_mel || args.audio_mel_mask);
    EXPECT_FALSE(s->multimodal().prompt_expanded);
    EXPECT_EQ(s->tokens(), (std::vector<std::uint32_t>{3, 4, 5}));
}

TEST(Gemma3nInputs, ImageLifecycle) {
    const Fixture f;
    auto s = sequence({3, kImageSoftToken, 4}, std::vector<DynamicImage>{grey(8)});
    std::vector<Sequence*> seqs{s.get()};
    // First call: the placeholder becomes the image's run, one span, one key.
    const VisionModelInputs first = f.step(seqs, true);
    const std::vector<std::uint32_t> expanded{3, 255999, kImageSoftToken, kImageSoftToken, kImageSoftToken,
                                              kImageSoftToken, 262144, 4};
    EXPECT_EQ(s->tokens(), expanded);
    ASSERT_TRUE(first.pixel_values);
    EXPECT_EQ(first.pixel_values->shape(), (tensor::Shape{1, 3, 16, 16}));
    EXPECT_EQ(first.model_specific_args.expect<Gemma3nSpecificArgs>("args").image_hashes,
              (std::vector<std::uint64_t>{77}));
    ASSERT_EQ(s->multimodal().media_cache_keys.size(), 1u);
    EXPECT_EQ(s->multimodal().media_cache_keys[0], (paged_attention::MediaCacheKey{"img:77", 2, 4}));
    EXPECT_TRUE(s->multimodal().prompt_expanded);
    EXPECT_NE(s->prompt().find("<start_of_image><image_soft_token>"), std::string::npos) << s->prompt();
    // Second call: the images are taken out, nothing is expanded again, and
    // a completion step carries no pixels nor keys.
    const VisionModelInputs second = f.step(seqs, false);
    EXPECT_EQ(s->tokens(), expanded);
    EXPECT_FALSE(second.pixel_values);
    EXPECT_TRUE(second.model_specific_args.expect<Gemma3nSpecificArgs>("args").image_hashes.empty());
    EXPECT_FALSE(s->multimodal().prompt_expanded);
    ASSERT_TRUE(s->multimodal().input_images);
    EXPECT_TRUE(s->multimodal().input_images->empty());
    // Later calls: plain text steps.
    EXPECT_FALSE(f.step(seqs, false).pixel_values);
    EXPECT_FALSE(s->multimodal().prompt_expanded);
}

TEST(Gemma3nInputs, AudioIsExpandedWithoutSpans) {
    const Fixture f;
    auto s = sequence({3, kAudioSoftToken, 4}, std::nullopt);
    AudioInput clip;
    clip.samples.assign(16000, 0.25f);
    clip.sample_rate = 16000;
    s->multimodal().input_audios = std::vector<AudioInput>{clip};
    s->multimodal().audio_hashes = {5};
    std::vector<Sequence*> seqs{s.get()};
    const VisionModelInputs v = f.step(seqs, true);
    std::vector<std::uint32_t> want{3, 256000};
    want.insert(want.end(), 188, kAudioSoftToken);
    want.insert(want.end(), {262272, 4});
    EXPECT_EQ(s->tokens(), want);
    EXPECT_TRUE(s->multimodal().media_cache_keys.empty());
    EXPECT_TRUE(s->multimodal().prompt_expanded);
    const auto& args = v.model_specific_args.expect<Gemma3nSpecificArgs>("args");
    EXPECT_EQ(args.audio_hashes, (std::vector<std::uint64_t>{5}));
    ASSERT_TRUE(args.audio_mel && args.audio_mel_mask);
    EXPECT_EQ(args.audio_mel->dim(0), 1u);
    EXPECT_EQ(args.audio_mel->dim(2), 128u);
    // The completion step after it still carries the features, no keys.
    const VisionModelInputs next = f.step(seqs, false);
    const auto& later = next.model_specific_args.expect<Gemma3nSpecificArgs>("args");
    EXPECT_TRUE(later.audio_hashes.empty());
    EXPECT_TRUE(later.audio_mel.has_value());
    EXPECT_EQ(s->tokens(), want);
}

TEST(Gemma3nInputs, CachedPrefixSkipsCoveredImagesAndMixedStepsFail) {
    const Fixture f;
    auto s = sequence({3, kImageSoftToken, 4}, std::vector<DynamicImage>{grey(8)});
    s->multimodal().media_cache_keys = {{"img:77", 2, 4}};
    s->set_prefix_cache_len(6);
    std::vector<Sequence*> seqs{s.get()};
    const VisionModelInputs v = f.step(seqs, true);
    EXPECT_FALSE(v.pixel_values);
    EXPECT_TRUE(v.model_specific_args.expect<Gemma3nSpecificArgs>("args").image_hashes.empty());

    // One sequence with an image beside one without any: a step error.
    auto a = sequence({3, kImageSoftToken, 4}, std::vector<DynamicImage>{grey(8)});
    auto b = sequence({3, 4, 5}, std::nullopt);
    std::vector<Sequence*> mixed{a.get(), b.get()};
    EXPECT_THROW(f.step(mixed, true), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
