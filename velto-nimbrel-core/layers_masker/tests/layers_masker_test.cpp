#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::layers_masker {
namespace {

using tensor::DType;
using tensor::Tensor;

constexpr float I = -std::numeric_limits<float>::infinity();

struct MaskCase {
    const char* name;
    std::size_t tgt, past;
    std::optional<std::size_t> window;
    std::vector<float> rows;  // row-major [tgt, past + tgt]
};

TEST(CausalMask, ValuesFollowPositionsAndWindow) {
    const MaskCase cases[] = {
        {"plain", 3, 0, {}, {0, I, I, 0, 0, I, 0, 0, 0}},
        {"with_past", 2, 2, {}, {0, 0, 0, I, 0, 0, 0, 0}},
        // A window of w shows the w keys ending at the query.
        {"window_1_diagonal", 3, 0, 1, {0, I, I, I, 0, I, I, I, 0}},
        {"window_2", 3, 0, 2, {0, I, I, 0, 0, I, I, 0, 0}},
        {"window_2_with_past", 2, 2, 2, {I, 0, 0, I, I, I, 0, 0}},
        {"window_covers_all", 3, 0, 3, {0, I, I, 0, 0, I, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Tensor ids = tensor::zeros({2, c.tgt}, DType::U32);
        const AttentionMask m = make_causal_mask(ids, OffsetsPastLength({c.past, c.past}), DType::F16, c.window);
        ASSERT_EQ(m.kind(), AttentionMask::Kind::Causal) << c.name;
        EXPECT_TRUE(m.is_custom());
        const Tensor t = *m.to_tensor();
        EXPECT_EQ(t.dtype(), DType::F16);
        EXPECT_EQ(t.dims(), (std::vector<std::size_t>{c.tgt, c.past + c.tgt})) << c.name;
        EXPECT_EQ(t.to_dtype(DType::F32).to_vec<float>(), c.rows) << c.name;
    }
}

TEST(CausalMask, OneTokenNeedsNoMask) {
    const Tensor ids = tensor::zeros({3, 1}, DType::U32);
    for (std::optional<std::size_t> w : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
        EXPECT_EQ(make_causal_mask(ids, OffsetsPastLength({9}), DType::F32, w).kind(), AttentionMask::Kind::None);
        EXPECT_FALSE(llama4_attention_mask(ids, 2, OffsetsPastLength({9}), DType::F32));
    }
    EXPECT_THROW(make_causal_mask(tensor::zeros({3}, DType::U32), OffsetsPastLength({0}), DType::F32, {}),
                 base::Error);
}

TEST(PastLength, SourcesAgreeWithTheirRules) {
    EXPECT_EQ(offsets_past_length({5, 5, 5}), 5u);
    EXPECT_EQ(offsets_past_length({5, 7}), 0u);
    EXPECT_EQ(offsets_past_length({3}), 3u);
    KvList kv{std::make_pair(tensor::zeros({1, 2, 6, 4}), tensor::zeros({1, 2, 6, 4})), std::nullopt};
    EXPECT_EQ(KvListPastLength(kv).past_length(), 6u);
    KvList empty_first{std::nullopt};
    EXPECT_EQ(kv_list_past_length(empty_first), 0u);
}

TEST(ChunkedMask, ChunksCountFromTheStepAndCachedKeysStayVisible) {
    const Tensor ids = tensor::zeros({1, 4}, DType::U32);
    const auto m = *llama4_attention_mask(ids, 2, OffsetsPastLength({0}), DType::F32);
    EXPECT_EQ(m.to_vec<float>(), (std::vector<float>{0, I, I, I, 0, 0, I, I, I, I, 0, I, I, I, 0, 0}));
    const auto p = *llama4_attention_mask(ids, 2, OffsetsPastLength({3}), DType::BF16);
    const auto v = p.to_dtype(DType::F32).to_vec<float>();
    ASSERT_EQ(p.dims(), (std::vector<std::size_t>{4, 7}));
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(v[r * 7 + j], 0.0f);
    EXPECT_EQ(v[2 * 7 + 3], I);
    EXPECT_EQ(v[2 * 7 + 5], 0.0f);
}

TEST(PaddingMask, PadsGetTheLowestValue) {
    const Tensor mask = tensor::from_vector<float>({1, 1, 0}, {1, 3});
    const Tensor e = expand_padding_mask(mask, DType::F32, {});
    ASSERT_EQ(e.dims(), (std::vector<std::size_t>{1, 1, 3, 3}));
    const float lo = std::numeric_limits<float>::lowest();
    EXPECT_EQ(e.to_vec<float>(), (std::vector<float>{0, 0, lo, 0, 0, lo, 0, 0, lo}));
    const Tensor h = expand_padding_mask(mask, DType::F16, 2);
    EXPECT_EQ(h.to_dtype(DType::F32).to_vec<float>(), (std::vector<float>{0, 0, I, 0, 0, I}));
}

TEST(MaskedFill, ValueArrivesInTheTensorsTypeAndBroadcasts) {
    const Tensor x = tensor::zeros({2, 3}, DType::F16);
    const Tensor m = tensor::from_vector<std::uint8_t>({1, 0, 1}, {3});
    EXPECT_EQ(masked_fill(x, m, 0.1).to_dtype(DType::F32).to_vec<float>(),
              (std::vector<float>{tensor::f16::from_float(0.1f).to_float(), 0, tensor::f16::from_float(0.1f).to_float(),
                                  tensor::f16::from_float(0.1f).to_float(), 0, tensor::f16::from_float(0.1f).to_float()}));
    const Tensor xi = tensor::zeros({3}, DType::I64);
    EXPECT_EQ(masked_fill(xi, m, std::int64_t{7}).to_vec<std::int64_t>(), (std::vector<std::int64_t>{7, 0, 7}));
    const Tensor same = masked_fill_with_tensor(std::nullopt, x, tensor::ones({1}));
    EXPECT_TRUE(same.shares_storage(x));
    EXPECT_EQ(masked_fill_with_tensor(m, tensor::zeros({3}), tensor::from_vector<double>({4, 5, 6})).to_vec<float>(),
              (std::vector<float>{4, 0, 6}));
}

}  // namespace
}  // namespace velto_nimbrel_core::layers_masker
