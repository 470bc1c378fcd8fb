#include "velto-nimbrel-core/sampler.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace {

using namespace velto_nimbrel_core;

// Records the logits it is given (after the penalties, before temperature).
class Recorder final : public LogitsProcessor {
public:
    mutable std::vector<float> seen;
    tensor::Tensor apply(const tensor::Tensor& logits, std::span<const std::uint32_t>) const override {
        seen = logits.to_vec<float>();
        return logits;
    }
};

struct SamplerArgs {
    std::optional<double> temperature{};
    std::int64_t top_k = -1;
    double top_p = 1.0;
    double min_p = 0.0;
    std::optional<float> frequency{}, presence{}, repetition{};
    std::optional<DrySettings> dry{};
    std::size_t top_n = 0;
    bool with_tokenizer = false;
    std::vector<std::shared_ptr<const LogitsProcessor>> processors{};
};

Sampler make(const SamplerArgs& a) {
    return Sampler::create(a.temperature, a.top_n, a.with_tokenizer ? fakes::tokenizer() : nullptr, a.frequency,
                           a.presence, a.repetition, a.dry, a.top_k, a.top_p, a.min_p, a.processors);
}

tensor::Tensor logits_of(std::vector<float> v) { return tensor::from_vector(v); }

std::vector<float> log_probs(std::vector<float> probs) {
    std::vector<float> out;
    for (float p : probs) out.push_back(std::log(p));
    return out;
}

TEST(Sampler, GreedyChoosesTheHighestIndexAmongTies) {
    auto rng = make_sampling_rng();
    const std::vector<std::uint32_t> ctx = {1};
    for (double t : {0.0, 1e-8}) {
        const Sampler s = make({.temperature = t});
        EXPECT_EQ(s.sample(logits_of({1, 3, 3, 2}), ctx, false, rng).token, 2u);
    }
}

TEST(Sampler, GreedyLogprobIsTheLogSoftmaxOfTheChosenToken) {
    auto rng = make_sampling_rng();
    const Sampler s = make({.temperature = 0.0, .top_n = 2});
    const std::vector<float> x = {-2.0f, 0.5f, 1.5f, -1.0f};
    const Logprobs r = s.sample(logits_of(x), std::vector<std::uint32_t>{1}, true, rng);
    double sum = 0;
    for (float v : x) sum += std::exp(static_cast<double>(v));
    const double expected = (1.5 - std::log(sum)) / std::log(10.0);
    EXPECT_EQ(r.token, 2u);
    EXPECT_NEAR(r.logprob, expected, 1e-5);
    ASSERT_TRUE(r.top_logprobs);
    ASSERT_EQ(r.top_logprobs->size(), 2u);
    EXPECT_EQ((*r.top_logprobs)[1].token, 1u);
    EXPECT_NEAR((*r.top_logprobs)[1].logprob, (0.5 - std::log(sum)) / std::log(10.0), 1e-5);
}

TEST(Sampler, EmptyContextFailsWhateverTheSettings) {
    auto rng = make_sampling_rng();
    try {
        make({}).sample(logits_of({1, 2}), {}, false, rng);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Penalty context is empty, this should not happen.");
    }
}

TEST(Sampler, FilteringKeepsTheExpectedTokens) {
    // Each case: probabilities, settings and the tokens that may be drawn.
    struct Case {
        const char* name;
        std::vector<float> probs;
        std::int64_t top_k;
        double top_p, min_p;
        std::vector<std::uint32_t> allowed;
    };
    const Case cases[] = {
        {"top-k 2", {0.4f, 0.1f, 0.3f, 0.2f}, 2, 1.0, 0.0, {0, 2}},
        {"top-k beyond the vocabulary keeps all", {0.4f, 0.1f, 0.3f, 0.2f}, 9, 1.0, 0.0, {0, 1, 2, 3}},
        {"top-p keeps the token that crosses", {0.5f, 0.3f, 0.2f}, -1, 0.6, 0.0, {0, 1}},
        {"min-p is off while top-p is 1", {0.5f, 0.3f, 0.2f}, -1, 1.0, 0.5, {0, 1, 2}},
        {"min-p removes tokens at or below the floor", {0.6f, 0.25f, 0.15f}, -1, 0.99, 0.5, {0}},
    };
    for (const Case& c : cases) {
        const Sampler s = make({.temperature = 1.0, .top_k = c.top_k, .top_p = c.top_p, .min_p = c.min_p});
        auto rng = make_sampling_rng(3);
        std::set<std::uint32_t> drawn;
        for (int i = 0; i < 400; ++i)
            drawn.insert(s.sample(logits_of(log_probs(c.probs)), std::vector<std::uint32_t>{0}, false, rng).token);
        EXPECT_EQ(std::vector<std::uint32_t>(drawn.begin(), drawn.end()), c.allowed) << c.name;
    }
}

TEST(Sampler, RandomDrawFollowsTheCumulativeSums) {
    // The draw is an independent recomputation: u = (r >> 9) / 2^23 of the
    // same generator, scaled by the total, against the cumulative sums.
    const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f};
    const Sampler s = make({.temperature = 1.0});
    auto rng = make_sampling_rng(0);
    Isaac64Rng mirror = Isaac64Rng::seed_from_u64(0);
    const std::vector<float> p = softmax_scaled(log_probs(probs), 1.0f);
    for (int i = 0; i < 50; ++i) {
        const std::uint32_t r = mirror.next_u32();
        const double target = static_cast<double>(r >> 9) / 8388608.0;
        double acc = 0;
        std::uint32_t expected = 3;
        for (std::uint32_t k = 0; k < 3; ++k) {
            acc += p[k];
            if (target < acc) {
                expected = k;
                break;
            }
        }
        const Logprobs got = s.sample(logits_of(log_probs(probs)), std::vector<std::uint32_t>{0}, false, rng);
        EXPECT_EQ(got.token, expected) << "draw " << i;
        EXPECT_NEAR(got.logprob, std::log10(p[got.token]), 1e-5);
    }
}

TEST(Sampler, SeededDrawsAreReproducible) {
    const Sampler s = make({.temperature = 0.9, .top_p = 0.95});
    std::vector<std::uint32_t> a, b;
    for (auto* out : {&a, &b}) {
        auto rng = make_sampling_rng(0);
        for (int i = 0; i < 64; ++i)
            out->push_back(s.sample(logits_of({0.1f, 0.2f, 0.3f, 0.2f, 0.1f}), std::vector<std::uint32_t>{1}, false, rng).token);
    }
    EXPECT_EQ(a, b);
}

TEST(Sampler, InvalidAndZeroProbabilities) {
    auto rng = make_sampling_rng();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    try {
        make({.temperature = 1.0}).sample(logits_of({0.0f, nan, 1.0f}), std::vector<std::uint32_t>{0}, false, rng);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid sampling probability at index 0: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(". The model likely produced NaN/Inf logits."), std::string::npos);
    }
    const float inf = std::numeric_limits<float>::infinity();
    try {
        make({.temperature = 1.0}).sample(logits_of({-inf, -inf}), std::vector<std::uint32_t>{0}, false, rng);
        FAIL();
    } catch (const base::Error& e) {
        // softmax of all -inf is NaN everywhere
        EXPECT_EQ(std::string(e.what()).rfind("Invalid sampling probability at index 0", 0), 0u) << e.what();
    }
    try {
        std::vector<float> zeros(3, 0.0f);
        sample_weighted_index(zeros, *rng);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "All sampling probabilities are zero after filtering (top-k/top-p/min-p).");
    }
}

TEST(Sampler, PenaltiesCountThePromptAndIgnoreIdsBeyondTheVocabulary) {
    auto rec = std::make_shared<Recorder>();
    const Sampler s = make({.temperature = 0.0, .frequency = 0.5f, .presence = 0.25f, .repetition = 2.0f,
                            .processors = {rec}});
    auto rng = make_sampling_rng();
    const std::vector<std::uint32_t> ctx = {1, 1, 2, 99};
    s.sample(logits_of({1.0f, 3.0f, -1.0f, 4.0f}), ctx, false, rng);
    // Reference: y = x - fp*c - pp; then / rp when positive, * rp otherwise.
    const std::vector<float> expected = {1.0f, (3.0f - 1.0f - 0.25f) / 2.0f, (-1.0f - 0.5f - 0.25f) * 2.0f, 4.0f};
    ASSERT_EQ(rec->seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(rec->seen[i], expected[i]) << i;
}

TEST(Sampler, DryPenalisesTheFollowerOfARepeatedRun) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> context;
        std::vector<std::string> breakers;
        float drop_of_9;
    };
    // "a" + " b" encodes to [a, b] in the test vocabulary: b (14) is the breaker.
    const Case cases[] = {
        {"5 7 9 5 7: match of 2", {5, 7, 9, 5, 7}, {}, 0.8f},
        {"a breaker inside the run ends the match", {14, 7, 9, 14, 7}, {" b"}, 0.0f},
        {"a breaker follower is never penalised", {5, 7, 14, 5, 7}, {" b"}, 0.0f},
    };
    for (const Case& c : cases) {
        auto rec = std::make_shared<Recorder>();
        DrySettings dry{c.breakers, 0.8f, 1.75f, 2};
        const Sampler s = make({.temperature = 0.0, .dry = dry, .with_tokenizer = true, .processors = {rec}});
        auto rng = make_sampling_rng();
        s.sample(logits_of(std::vector<float>(16, 0.0f)), c.context, false, rng);
        EXPECT_NEAR(-rec->seen[9], c.drop_of_9, 1e-6) << c.name;
        EXPECT_NEAR(rec->seen[14], 0.0f, 1e-6) << c.name;
    }
    // Without a tokenizer the DRY settings are dropped silently.
    const Sampler no_tok = make({.temperature = 0.0, .dry = DrySettings{{}, 0.8f, 1.75f, 2}});
    EXPECT_FALSE(no_tok.has_dry());
}

TEST(Sampler, TopLogprobsBeyondTheKeptTokensReportMinusInfinity) {
    const Sampler s = make({.temperature = 1.0, .top_k = 1, .top_n = 3});
    auto rng = make_sampling_rng();
    const Logprobs r = s.sample(logits_of({0.0f, 5.0f, 1.0f}), std::vector<std::uint32_t>{0}, true, rng);
    EXPECT_EQ(r.token, 1u);
    ASSERT_EQ(r.top_logprobs->size(), 3u);
    EXPECT_TRUE(std::isinf((*r.top_logprobs)[2].logprob));
    // The kept probability is not renormalised.
    const double p1 = std::exp(5.0) / (1.0 + std::exp(5.0) + std::exp(1.0));
    EXPECT_NEAR(r.logprob, std::log10(p1), 1e-5);
}

}  // namespace

namespace velto_nimbrel_core {
namespace {

TEST(Sampler, SequenceBreakersAreTheLastTokenOfTheirText) {
    // The fake vocabulary with a post-processor that ends every sequence with <eos>.
    const std::string json = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 0, "content": "<eos>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "<eos>", "type_id": 0}}],
    "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
    "special_tokens": {"<eos>": {"id": "<eos>", "ids": [0], "tokens": ["<eos>"]}}},
  "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"<eos>": 0, "foo": 3, "bar": 4, "x": 9, "a": 13, "b": 14, "<unk>": 15},
            "unk_token": "<unk>"}
})";
    const auto tok = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(json));
    ASSERT_EQ(tok->encode_ids("a b", true).back(), 0u);
    struct Case {
        std::vector<std::string> breakers;
        std::unordered_set<std::uint32_t> ids;
    };
    const Case cases[] = {
        {{}, {}},
        {{" b", " x"}, {14, 9}},
        {{" foo bar"}, {4}},
        {{""}, {13}},
    };
    for (const Case& c : cases) {
        const Sampler s = Sampler::create(0.0, 0, tok, std::nullopt, std::nullopt, std::nullopt,
                                          DrySettings{c.breakers, 0.8f, 1.75f, 2}, -1, 1.0, 0.0, {});
        ASSERT_TRUE(s.dry_sequence_breakers());
        EXPECT_EQ(*s.dry_sequence_breakers(), c.ids);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core
