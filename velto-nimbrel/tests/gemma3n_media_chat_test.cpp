// The engine's media road end to end: a tiny Gemma 3n whose vocabulary
// holds the media tokens, in a hub cache, loaded by the multimodal builder,
// answers chats carrying an image and carrying audio. Its 262400-word
// tokenizer makes the load slow, hence a test of its own.

#include "velto-nimbrel/multimodal_model_builder.hpp"

#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_text_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace velto_nimbrel {
namespace {

namespace fs = std::filesystem;
namespace g3n = core::vision_models::gemma3n;
using core::AudioInput;
using core::ColorType;
using core::DynamicImage;
using namespace g3n::testing;

// A model whose vocabulary holds the media tokens: narrow, with the small
// towers placed at the real vision and audio ids.
Dims media_dims() {
    Dims d;
    d.vocab = 262400;
    d.hidden = 64;
    d.head_dim = 32;
    d.inter = 64;
    d.vision_config = R"({"hidden_size": 32, "vocab_offset": 262144, "vocab_size": 8})";
    std::string audio = kAudioConfig;
    audio.replace(audio.find("\"vocab_offset\": 56"), 18, "\"vocab_offset\": 262272");
    d.audio_config = audio;
    return d;
}

// Words "w<i>" for every id, the media tokens at their ids, special.
std::string media_tokenizer_json(std::size_t vocab) {
    const std::map<std::size_t, std::string> special = {
        {0, "<pad>"},          {1, "<eos>"},          {2, "<bos>"},
        {255999, "<start_of_image>"}, {262144, "<end_of_image>"}, {262145, "<image_soft_token>"},
        {256000, "<start_of_audio>"}, {262272, "<end_of_audio>"}, {262273, "<audio_soft_token>"}};
    std::string words, added;
    for (std::size_t i = 0; i < vocab; ++i) {
        const auto it = special.find(i);
        words += fmt::format("{}\"{}\": {}", i ? ", " : "", it == special.end() ? "w" + std::to_string(i) : it->second, i);
    }
    for (const auto& [id, text] : special)
        added += fmt::format(R"({}{{"id": {}, "content": "{}", "single_word": false, "lstrip": false, "rstrip": false, )"
                             R"("normalized": false, "special": true}})",
                             added.empty() ? "" : ", ", id, text);
    return R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [)" + added +
           R"(], "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {)" + words + R"(}, "unk_token": "<pad>"}})";
}

DynamicImage filled(std::uint32_t side, std::uint8_t seed) {
    DynamicImage img = ::image::new_image(side, side, ColorType::Rgb8);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>((i * 37 + seed * 101) % 251);
    return img;
}

AudioInput tone(float hz) {
    AudioInput a;
    a.sample_rate = 16000;
    for (std::size_t i = 0; i < 1600; ++i) a.samples.push_back(0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 16000.f));
    return a;
}

// A chat carrying an image, then one carrying audio, through the engine of
// a tiny Gemma 3n loaded by the builder from a hub cache: the placeholder is
// expanded into the processor's run of soft tokens, the answer is greedy
// and repeatable, and the media reach the decoder (another image or clip
// changes the first token's distribution).
TEST(Gemma3nMediaChat, AnImageAndAudioReachTheDecoder) {
    pv_testing::TempDir dir;
    core::utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    // The repository as a finished download leaves it in the hub cache (a
    // served one hashes the weights on every request: too slow here).
    const std::string commit = "7d2c4b9a1e0f3a5b6c7d8e9f0a1b2c3d4e5f6a7b";
    const fs::path repo = dir / "cache" / "models--org--tiny-gemma-3n-media" / "snapshots" / commit;
    fs::create_directories(repo);
    pv_testing::write_text(dir / "cache" / "models--org--tiny-gemma-3n-media" / "refs" / "main", commit);
    pv_testing::write_text(dir / "cache" / "org-tiny-gemma-3n-media@main_repo_list.json",
                           R"({"files": ["config.json", "generation_config.json", "model.safetensors", )"
                           R"("preprocessor_config.json", "processor_config.json", "tokenizer.json", "tokenizer_config.json"]})");
    env.set("HF_ENDPOINT", "http://127.0.0.1:9");
    const Dims d = media_dims();
    std::string config = config_json({}, d);
    config.insert(1, R"("architectures": ["Gemma3nForConditionalGeneration"], "model_type": "gemma3n", )");
    pv_testing::write_text(repo / "config.json", config);
    pv_testing::write_text(repo / "tokenizer.json", media_tokenizer_json(d.vocab));
    pv_testing::write_text(
        repo / "tokenizer_config.json",
        R"({"bos_token": "<bos>", "eos_token": "<eos>", "chat_template": )"
        R"("{% for m in messages %}{% for c in m['content'] %}{% if c['type'] == 'image' %}<image_soft_token> )"
        R"({% elif c['type'] == 'audio' %}<audio_soft_token> {% else %}{{ c['text'] }} {% endif %}{% endfor %}{% endfor %}"})");
    pv_testing::write_text(repo / "generation_config.json", R"({"eos_token_id": 1})");
    pv_testing::write_text(repo / "processor_config.json",
                           R"({"audio_seq_length": 4, "image_seq_length": 4, "processor_class": "Gemma3nProcessor"})");
    pv_testing::write_text(
        repo / "preprocessor_config.json",
        R"({"do_normalize": false, "do_rescale": true, "do_resize": true, "image_mean": [0.5, 0.5, 0.5],
  "image_std": [0.5, 0.5, 0.5], "resample": 2, "rescale_factor": 0.00392156862745098,
  "size": {"height": 64, "width": 64}, "image_seq_length": 4, "feature_extractor_type": "Gemma3nAudioFeatureExtractor",
  "feature_size": 16, "sampling_rate": 16000, "fft_length": 1024, "frame_length": 512, "hop_length": 160,
  "dither": 0.0, "input_scale_factor": 1.0, "max_frequency": 7600.0, "min_frequency": 125.0, "mel_floor": 1e-05,
  "preemphasis": 0.97, "preemphasis_htk_flavor": true, "return_attention_mask": true, "padding_value": 0.0,
  "padding_side": "right", "fft_overdrive": true})");
    auto weights = random_tensors(gemma3n_specs(d), 13);
    for (auto& [name, v] : weights)
        if (name.find("q_norm") != std::string::npos || name.find("k_norm") != std::string::npos) v = v * 0.3;
    tensor::save_safetensors(weights, repo / "model.safetensors");
    weights.clear();

    install_multimodal_loaders();
    static const g3n::VisionArchitecture small = small_architecture();
    core::register_multimodal_model_constructor<g3n::Gemma3nConfig>(
        core::MultimodalLoaderKind::Gemma3n,
        [](const g3n::Gemma3nConfig& c, velto_nimbrel_quant::ShardedWeights w, core::LoadingMetadata m,
           core::AttentionImplementation) -> std::unique_ptr<core::MultimodalModel> {
            return g3n::gemma3n_multimodal_model_new(c, w, std::move(m), g3n::AttentionImplementation::Eager, &small);
        });
    MultimodalModelBuilder b("org/tiny-gemma-3n-media");
    b.token_source = TokenSource{TokenSource::NoToken{}};
    b.dtype = ModelDType::F32;
    std::shared_ptr<core::EngineHandle> handle = std::move(b).build();
    ASSERT_TRUE(handle);
    core::RequestSender engine = std::get<core::RequestSender>(handle->sender_for_model(std::nullopt));

    struct Answer {
        std::vector<std::uint32_t> tokens;
        std::vector<float> first_logprobs;  // of the first token's top choices
        std::uint64_t prompt_tokens = 0;
    };
    auto chat = [&](const char* kind, std::vector<DynamicImage> images, std::vector<AudioInput> audios) -> Answer {
        const core::ChatMessages messages{json::Value::object(
            {{"role", "user"},
             {"content", json::Value::array({json::Value::object({{"type", kind}}),
                                             json::Value::object({{"type", "text"}, {"text", "w17 w42 w5"}})})}})};
        auto [tx, rx] = runtime::channel<core::Response>(16);
        core::GenerationRequest g;
        g.payload = core::MultimodalChatPayload{std::move(images), std::move(audios), {}, messages, std::nullopt, std::nullopt};
        g.sampling.temperature = 0.0;
        g.sampling.max_len = 6;
        g.sampling.top_n_logprobs = 3;
        g.include_logprobs = true;
        g.response_channel = tx;
        engine.send(core::Request::generate(std::move(g)));
        auto answer = rx.recv();
        Answer out;
        if (!answer) {
            ADD_FAILURE() << "no answer";
            return out;
        }
        const auto* done = std::get_if<core::ChatCompletion>(&*answer);
        if (!done) {
            ADD_FAILURE() << core::response_kind_name(*answer);
            return out;
        }
        out.prompt_tokens = done->usage.prompt_tokens;
        if (!done->choices[0].logprobs || !done->choices[0].logprobs->content) return out;
        for (const auto& t : *done->choices[0].logprobs->content) out.tokens.push_back(t.top_logprobs.at(0).token);
        for (const auto& t : done->choices[0].logprobs->content->at(0).top_logprobs) out.first_logprobs.push_back(t.logprob);
        return out;
    };
    // The placeholder and three words: the placeholder becomes a start
    // token, four soft tokens and an end token.
    for (const char* kind : {"image", "audio"}) {
        SCOPED_TRACE(kind);
        const bool image = std::string(kind) == "image";
        auto media = [&](int n) {
            return std::pair{image ? std::vector<DynamicImage>{filled(48, static_cast<std::uint8_t>(n))} : std::vector<DynamicImage>{},
                             image ? std::vector<AudioInput>{} : std::vector<AudioInput>{tone(n == 0 ? 440.f : 2500.f)}};
        };
        auto [i0, a0] = media(0);
        const Answer first = chat(kind, i0, a0);
        ASSERT_FALSE(first.tokens.empty());
        EXPECT_EQ(first.prompt_tokens, 3u + 6u);
        auto [i1, a1] = media(0);
        const Answer again = chat(kind, i1, a1);
        EXPECT_EQ(again.tokens, first.tokens);
        EXPECT_EQ(again.first_logprobs, first.first_logprobs);
        auto [i2, a2] = media(1);
        const Answer other = chat(kind, i2, a2);
        ASSERT_FALSE(other.tokens.empty());
        EXPECT_NE(other.first_logprobs, first.first_logprobs);
    }
    core::register_multimodal_model_constructor<g3n::Gemma3nConfig>(core::MultimodalLoaderKind::Gemma3n, {});
    core::install_gemma3n_multimodal();
}

}  // namespace
}  // namespace velto_nimbrel
