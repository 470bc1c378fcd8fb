#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/response.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <regex>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

TEST(Response, IntoResultKinds) {
    struct Case {
        Response response;
        bool answer;
        std::size_t kind;
    };
    const std::vector<std::pair<std::size_t, bool>> expected = {{0, false}, {1, false}, {2, false}, {0, true},
                                                                {1, true},  {3, false}, {2, true},  {3, true},
                                                                {4, true},  {5, true},  {6, true},  {7, true}};
    std::vector<Response> all = {InternalError{"i"},  ValidationError{"v"}, ModelError{"m", {}},
                                 ChatCompletion{},    ChatCompletionChunk{}, CompletionModelError{"c", {}},
                                 TextCompletion{},    TextCompletionChunk{}, ImageAnswer{},
                                 SpeechAnswer{},      RawAnswer{},          EmbeddingsAnswer{}};
    for (std::size_t tag = 0; tag < all.size(); ++tag) {
        ASSERT_EQ(all[tag].index(), tag);
        ResponseResult r = into_result(std::move(all[tag]));
        const auto [kind, is_answer] = expected[tag];
        if (is_answer) {
            ASSERT_TRUE(std::holds_alternative<ResponseAnswer>(r)) << tag;
            EXPECT_EQ(std::get<ResponseAnswer>(r).index(), kind) << tag;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ResponseFailure>>(r)) << tag;
            EXPECT_EQ(std::get<std::unique_ptr<ResponseFailure>>(r)->index(), kind) << tag;
        }
    }
    auto failure = std::get<std::unique_ptr<ResponseFailure>>(into_result(ModelError{"boom", {}}));
    EXPECT_EQ(failure_message(*failure), "boom");
}

// Decodes a PNG file with libpng into RGB8 samples.
std::vector<std::uint8_t> decode_png(const std::string& path, std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
    w = image.width;
    h = image.height;
    return out;
}

struct ImageFixture {
    SequenceFixture f;
    std::vector<Sequence*> seqs;
    explicit ImageFixture(std::size_t n, ImageResponseFormat format, std::optional<std::string> path = std::nullopt) {
        f = make_sequences({.n = n, .chat = false});
        for (auto& s : f.seqs) {
            s->multimodal().image_gen_response_format = format;
            s->multimodal().image_output = path;
            seqs.push_back(s.get());
        }
    }
};

DynamicImage gradient(std::uint32_t w, std::uint32_t h) {
    DynamicImage img{w, h, ColorType::Rgb8, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) {
        img.data.push_back(static_cast<std::uint8_t>(i * 7));
        img.data.push_back(static_cast<std::uint8_t>(255 - i));
        img.data.push_back(static_cast<std::uint8_t>(i * i));
    }
    return img;
}

TEST(ImageResponse, TheFileAtTheRequestsPathDecodesToTheSamePixels) {
    pv_testing::TempDir dir;
    const std::string path = (dir / "out.png").string();
    pv_testing::write_text(path, "old contents");
    ImageFixture fx(1, ImageResponseFormat::Url, path);
    const DynamicImage img = gradient(5, 3);
    pipeline::send_image_response(fx.seqs, {img});
    auto responses = drain(fx.f.receiver);
    ASSERT_EQ(responses.size(), 1u);
    const auto& answer = std::get<ImageAnswer>(responses[0]);
    ASSERT_EQ(answer.choices.size(), 1u);
    EXPECT_EQ(answer.choices[0].url, path);
    EXPECT_FALSE(answer.choices[0].b64_data);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(decode_png(path, w, h), img.data);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 3u);
    EXPECT_EQ(fx.seqs[0]->get_state(), SequenceState::done(StopReason::generated_image()));
}

TEST(ImageResponse, TwoChoicesOneAnswerAndAGeneratedName) {
    pv_testing::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ImageFixture fx(2, ImageResponseFormat::Url);
    pipeline::send_image_response(fx.seqs, {gradient(2, 2), gradient(3, 1)});
    std::filesystem::current_path(cwd);
    auto responses = drain(fx.f.receiver);
    ASSERT_EQ(responses.size(), 1u);
    const auto& answer = std::get<ImageAnswer>(responses[0]);
    ASSERT_EQ(answer.choices.size(), 2u);
    const std::regex name("image-generation-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");
    for (const auto& c : answer.choices) {
        ASSERT_TRUE(c.url);
        EXPECT_TRUE(std::regex_match(*c.url, name)) << *c.url;
        EXPECT_TRUE(std::filesystem::exists(dir / *c.url));
    }
    EXPECT_NE(answer.choices[0].url, answer.choices[1].url);
}

TEST(ImageResponse, InlineBase64AndMismatchedCounts) {
    ImageFixture fx(1, ImageResponseFormat::Base64);
    pipeline::send_image_response(fx.seqs, {gradient(1, 1)});
    const auto answer_all = drain(fx.f.receiver);
    const auto& answer = std::get<ImageAnswer>(answer_all.at(0));
    ASSERT_TRUE(answer.choices[0].b64_data);
    EXPECT_EQ(answer.choices[0].b64_data->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    EXPECT_FALSE(answer.choices[0].url);
    EXPECT_EQ(pipeline::base64_encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_EQ(pipeline::base64_encode({'f', 'o', 'o'}), "Zm9v");

    ImageFixture two(2, ImageResponseFormat::Base64);
    try {
        pipeline::send_image_response(two.seqs, {gradient(1, 1)});
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Input seqs len (2) does not match images generated len (1)");
    }
    EXPECT_TRUE(two.f.group->image_choices.empty());
}

TEST(ImageResponse, ClosedChannelFailsAndLeavesTheSequenceRunning) {
    ImageFixture fx(1, ImageResponseFormat::Base64);
    { auto gone = std::move(fx.f.receiver); }
    try {
        pipeline::send_image_response(fx.seqs, {gradient(1, 1)});
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "channel closed");
    }
    EXPECT_FALSE(fx.seqs[0]->is_finished());
}

TEST(OtherResponses, SpeechEmbeddingsAndRawLogits) {
    {
        auto a = make_sequences({});
        auto b = make_sequences({});
        std::vector<Sequence*> seqs = {a.seqs[0].get(), b.seqs[0].get()};
        auto pcm = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, -0.5f});
        pipeline::send_speech_response(seqs, {pcm, pcm}, {24000, 24000}, {1, 1});
        for (auto* rx : {&a.receiver, &b.receiver}) {
            auto r = drain(*rx);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(std::get<SpeechAnswer>(r[0]).rate, 24000u);
        }
        EXPECT_EQ(seqs[0]->get_state(), SequenceState::done(StopReason::generated_speech()));
    }
    {
        auto f = make_sequences({.prompt = {1, 2, 3}});
        std::vector<Sequence*> seqs = {f.seqs[0].get()};
        try {
            pipeline::send_embedding_response(seqs, {});
            FAIL();
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "Number of embeddings must match number of sequences..");
        }
        pipeline::send_embedding_response(seqs, {{1.0f, 2.0f}});
        const auto e_all = drain(f.receiver);
        const auto& e = std::get<EmbeddingsAnswer>(e_all.at(0));
        EXPECT_EQ(e.prompt_tokens, 3u);
        EXPECT_EQ(e.total_tokens, 3u);
        EXPECT_EQ(seqs[0]->get_state(), SequenceState::done(StopReason::length(0)));
    }
    {
        auto f = make_sequences({.prompt = {1, 2}});
        f.seqs[0]->add_token(Logprobs{3, 0.0f, {}, {}}, " x", std::nullopt);
        std::vector<Sequence*> seqs = {f.seqs[0].get()};
        try {
            pipeline::send_raw_logits_response(seqs, {{}, {}});
            FAIL();
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "Raw response only supports batch size of 1.");
        }
        pipeline::send_raw_logits_response(seqs, {{peaked_logits(1)}});
        const auto raw_all = drain(f.receiver);
        const auto& raw = std::get<RawAnswer>(raw_all.at(0));
        EXPECT_EQ(raw.tokens, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(raw.logits.size(), 1u);
    }
}

}  // namespace
