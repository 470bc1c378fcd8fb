#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

Logprobs lp(std::uint32_t t, float logprob = -0.5f) { return Logprobs{t, logprob, std::nullopt, std::nullopt}; }

TEST(Sequence, NewSequenceWaitsWithItsPromptLength) {
    auto f = make_sequences({});
    auto seq = std::make_unique<Sequence>(SequenceParams{.tokens = {1, 2, 3}, .group = f.group});
    EXPECT_TRUE(seq->is_waiting());
    EXPECT_FALSE(seq->is_finished());
    EXPECT_FALSE(seq->is_running());
    EXPECT_FALSE(seq->is_prompt());
    EXPECT_EQ(seq->len(), 3u);
    EXPECT_EQ(seq->prompt_len(), 3u);
}

TEST(Sequence, PrefillFromCacheThenFirstToken) {
    auto f = make_sequences({.prompt = {1, 2, 3, 4, 5}});
    Sequence& s = *f.seqs[0];
    LayerCaches caches;
    caches.push_back(std::make_unique<FakeKvCache>(std::vector<float>{1, 2, 3}, 16));
    s.prefill_from_cache(std::move(caches), {4, 5}, 3);
    EXPECT_EQ(s.len(), 2u);
    EXPECT_TRUE(s.is_prompt());
    EXPECT_EQ(s.token_offset(), 3u);
    EXPECT_EQ(s.prefix_cache_len(), 3u);
    s.add_token(lp(kFoo), " foo", std::nullopt);
    EXPECT_FALSE(s.prefill_prompt_toks());
    EXPECT_EQ(s.len(), 6u);
}

TEST(Sequence, StopCheckOrder) {
    struct Case {
        const char* name;
        std::uint32_t token;
        bool with_eos;
        std::optional<std::size_t> max_len;
        std::size_t max_seq_len;
        std::vector<std::string> stop_strings;
        std::string completion;  // bytes already accepted
        bool canceled;
        std::optional<StopReason> expected;
    };
    const Case cases[] = {
        {"eos wins over canceled", kEos, true, {}, 100, {}, "", true, StopReason::eos()},
        {"canceled from outside", kFoo, true, {}, 100, {}, "", true, StopReason::canceled()},
        {"stop token", kBar, true, {}, 100, {}, "", false, StopReason::stop_tok(kBar)},
        {"no eos list given", kEos, false, {}, 100, {}, "", false, std::nullopt},
        {"max_len 1 stops on the first token", kFoo, true, 1, 100, {}, "", false, StopReason::length(1)},
        {"model length counts generated tokens", kFoo, true, {}, 1, {}, "x", false, StopReason::model_length(1)},
        {"below the model length", kFoo, true, {}, 2, {}, "x", false, std::nullopt},
        {"first occurrence of a stop string", kFoo, true, {}, 100, {"ab"}, "xabyab", false,
         StopReason::stop_string(0, 1)},
        {"earlier stop string wins", kFoo, true, {}, 100, {"y", "ab"}, "xabyab", false, StopReason::stop_string(0, 3)},
        {"empty stop string at 0", kFoo, true, {}, 100, {""}, "", false, StopReason::stop_string(0, 0)},
        {"nothing", kFoo, true, {}, 100, {"zz"}, "xab", false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto f = make_sequences({.prompt = {kHello}, .max_len = c.max_len, .stop_tokens = {kBar},
                                 .stop_strings = c.stop_strings});
        Sequence& s = *f.seqs[0];
        if (!c.completion.empty()) s.add_token(lp(kA), c.completion, std::nullopt);
        if (c.canceled) s.set_state(SequenceState::done(StopReason::canceled()));
        const std::vector<std::uint32_t> eos = {kEos};
        EXPECT_EQ(s.is_done(c.token, eos, c.with_eos, c.max_seq_len), c.expected) << c.name;
    }
}

TEST(Sequence, EndTokensAddNoText) {
    auto f = make_sequences({});
    Sequence& s = *f.seqs[0];
    s.add_token(lp(kFoo, -1.0f), " foo", std::nullopt);
    s.add_token(lp(kEos, -2.0f), "<eos>", StopReason::eos());
    s.add_token(lp(kBar, -0.5f), " bar", StopReason::stop_tok(kBar));
    EXPECT_EQ(s.completion_bytes(), " foo");
    EXPECT_EQ(s.tokens().size(), 5u);
    EXPECT_EQ(s.logprobs().size(), 3u);
    EXPECT_FLOAT_EQ(s.cumulative_logprob(), -3.5f);
}

TEST(Sequence, PeekDeltaHoldsIncompleteCharactersAndTrimsOnlyTheFirst) {
    auto f = make_sequences({});
    Sequence& s = *f.seqs[0];
    s.add_token(lp(kA), "  caf", std::nullopt);
    EXPECT_EQ(s.peek_delta(), "caf");
    s.add_token(lp(kEAcuteA), "\xC3", std::nullopt);
    EXPECT_EQ(s.peek_delta(), std::nullopt);
    s.add_token(lp(kEAcuteB), "\xA9", std::nullopt);
    EXPECT_EQ(s.peek_delta(), "caf\xC3\xA9");
    s.set_stream_idx(s.completion_bytes().size());
    s.add_token(lp(kB), " b", std::nullopt);
    EXPECT_EQ(s.peek_delta(), " b");
}

TEST(Sequence, ErrorsLowerTheChoiceCountToZeroAtMost) {
    auto f = make_sequences({.n = 3});
    f.seqs[0]->set_state(SequenceState::error());
    f.seqs[1]->set_state(SequenceState::error());
    EXPECT_EQ(f.group->n_choices, 1u);
    f.seqs[2]->set_state(SequenceState::error());
    f.seqs[2]->set_state(SequenceState::error());
    EXPECT_EQ(f.group->n_choices, 0u);
    EXPECT_FALSE(f.seqs[0]->is_finished());
    EXPECT_FALSE(f.seqs[0]->is_running());
}

TEST(Sequence, KeepLastMedia) {
    auto f = make_sequences({});
    DynamicImage a{1, 1, ColorType::L8, {1}}, b{1, 1, ColorType::L8, {2}}, c{1, 1, ColorType::L8, {3}};
    SequenceParams p{.tokens = {1}, .group = f.group};
    p.input_images = std::vector<DynamicImage>{a, b, c};
    p.input_videos = std::vector<VideoInput>{{a, b}, {c}, {a, b, c}};
    Sequence s(std::move(p));
    EXPECT_EQ(s.multimodal().image_hashes.size(), 3u);
    EXPECT_EQ(s.multimodal().video_hashes.size(), 6u);
    EXPECT_EQ(s.multimodal().image_hashes[0], hash_image(a));
    EXPECT_NE(s.multimodal().image_hashes[0], s.multimodal().image_hashes[1]);
    s.keep_last_images(2);
    ASSERT_EQ(s.multimodal().input_images->size(), 2u);
    EXPECT_EQ(s.multimodal().input_images->front().data[0], 2);
    s.keep_last_images(5);
    EXPECT_EQ(s.multimodal().input_images->size(), 2u);
    s.keep_last_videos(4);  // the last video (3 frames) and the one before cover 4 frames
    EXPECT_EQ(s.multimodal().input_videos->size(), 2u);
}

TEST(SequenceGroup, UsageAndRanking) {
    SequenceGroup g(3, 2, false, false);
    g.total_toks = 10;
    g.total_prompt_toks = 4;
    Usage u = g.usage();
    EXPECT_EQ(u.completion_tokens, 6u);
    EXPECT_EQ(u.avg_tokens_per_sec, 0.0f);  // no time: 0, not infinity
    g.total_time = 2000;
    g.total_completion_time = 1000;
    u = g.usage();
    EXPECT_FLOAT_EQ(u.avg_tokens_per_sec, 5.0f);
    EXPECT_FLOAT_EQ(u.avg_completion_tokens_per_sec, 6.0f);
    EXPECT_FLOAT_EQ(u.total_time_sec, 2.0f);
    g.completion_choices = {{-3.0f, TextChoice{"stop", 0, "first", {}}},
                            {-1.0f, TextChoice{"stop", 1, "second", {}}},
                            {-1.0f, TextChoice{"stop", 2, "third", {}}}};
    const auto ranked = g.ranked_completion_choices();
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].text, "second");  // equal keys keep their order
    EXPECT_EQ(ranked[1].text, "third");
    g.best_of.reset();
    EXPECT_EQ(g.ranked_completion_choices()[0].text, "first");
}

}  // namespace
