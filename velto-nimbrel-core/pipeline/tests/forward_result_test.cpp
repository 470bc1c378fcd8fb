#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace velto_nimbrel_core::pipeline;

TEST(ForwardResult, SelectingARowDropsTheBatchDimension) {
    const ForwardResult r = CausalGenerationResult{tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3})};
    const auto picked = std::get<CausalGenerationResult>(select_sequence(r, 1)).logits;
    EXPECT_EQ(picked.dims(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(picked.to_vec<float>(), (std::vector<float>{4, 5, 6}));
    EXPECT_THROW(select_sequence(r, 2), base::Error);
}

TEST(ForwardResult, SelectingASpeechRowSharesItsBuffer) {
    auto a = std::make_shared<const std::vector<float>>(std::vector<float>{1});
    auto b = std::make_shared<const std::vector<float>>(std::vector<float>{2});
    const ForwardResult r = SpeechResult{{a, b}, {16000, 24000}, {1, 2}};
    const auto s = std::get<SpeechResult>(select_sequence(r, 1));
    ASSERT_EQ(s.pcms.size(), 1u);
    EXPECT_EQ(s.pcms[0].get(), b.get());
    EXPECT_EQ(s.rates, (std::vector<std::uint64_t>{24000}));
    EXPECT_EQ(s.channels, (std::vector<std::uint64_t>{2}));
    EXPECT_THROW(select_sequence(r, 2), base::Panic);
}

TEST(ForwardResult, Collections) {
    EXPECT_THROW(collect_forward_results({std::nullopt}, false), base::Panic);
    const auto logits = tensor::from_vector<float>({1, 2});
    auto results = collect_forward_results({ForwardResult{CausalGenerationResult{logits}}}, false);
    EXPECT_TRUE(std::get<CausalGenerationResult>(results[0]).logits.shares_storage(logits));

    ImageResult three{{{1, 1, ColorType::L8, {1}}, {1, 1, ColorType::L8, {2}}, {1, 1, ColorType::L8, {3}}}};
    const auto images = collect_first_images({ForwardResult{three}});
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, (std::vector<std::uint8_t>{1}));
    EXPECT_THROW(collect_first_images({ForwardResult{ImageResult{}}}), base::Panic);
    try {
        collect_generation_logits({ForwardResult{three}});
        FAIL();
    } catch (const base::Panic& p) {
        EXPECT_STREQ(p.what(), "internal error: entered unreachable code: All results must have same type, `CausalGeneration`");
    }

    const auto raw = collect_raw_logits({{std::nullopt}, {std::nullopt}});
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_TRUE(raw[0].empty() && raw[1].empty());
    EXPECT_THROW(collect_embedding_vectors({tensor::from_vector<float>({1, 2}, {1, 2})}), base::Panic);
    EXPECT_EQ(collect_embedding_vectors({tensor::from_vector<float>({1, 2})}), (std::vector<std::vector<float>>{{1, 2}}));

    const ForwardResult two_pcm = SpeechResult{{nullptr, nullptr}, {1}, {1}};
    EXPECT_THROW(collect_speech_pcms({two_pcm}), base::Panic);
}

class SizedCache final : public KvCache {
public:
    explicit SizedCache(Kind kind) : kind_(kind) {}
    Kind kind() const override { return kind_; }
    std::optional<tensor::Tensor> key_data() const override { return std::nullopt; }
    std::size_t current_seq_len() const override { return 0; }
    std::size_t capacity_seq_len() const override { return 0; }
    void check_len(std::size_t) const override {}
    void set_len(std::size_t) override {}
    std::unique_ptr<KvCache> clone() const override { return std::make_unique<SizedCache>(kind_); }

private:
    Kind kind_;
};

TEST(ForwardResult, NormalLayerFlagsMarkSlidingWindowLayers) {
    LayerCaches layers;
    for (int i = 0; i < 4; ++i)
        layers.push_back(std::make_unique<SizedCache>(i % 2 == 0 ? KvCache::Kind::Normal : KvCache::Kind::Rotating));
    EXPECT_EQ(normal_layer_flags(layers), (std::vector<bool>{true, false, true, false}));
}

TEST(ContextLogits, EachRowKeepsItsSpan) {
    std::vector<float> v(2 * 5 * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    const auto logits = tensor::from_vector(v, {2, 5, 3});
    const auto last = select_context_logits(logits, {{4, 1}, {4, 1}});
    EXPECT_EQ(last.dims(), (std::vector<std::size_t>{2, 1, 3}));
    EXPECT_EQ(last.to_vec<float>(), (std::vector<float>{12, 13, 14, 27, 28, 29}));
    EXPECT_EQ(select_context_logits(logits, {{0, 5}, {0, 5}}).to_vec<float>(), v);
    EXPECT_THROW(select_context_logits(logits, {{4, 2}, {0, 2}}), base::Error);
}

}  // namespace
