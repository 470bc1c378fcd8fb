#include "velto-nimbrel-core/pipeline/multimodal/utils.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {

using tensor::Tensor;

TEST(MultimodalListUtils, WorkedExamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(positive_value_positions({0, 1.5f, -2, nan, 3}), (std::vector<std::uint32_t>{1, 4}));
    EXPECT_TRUE(positive_value_positions({-0.0f, -1}).empty());
    EXPECT_EQ(nonzero_byte_positions({0, 1, 0, 255}), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(nonzero_byte_positions({0, 0}).empty());

    struct Range {
        std::int32_t from, to;
        std::vector<std::int32_t> want;
    };
    for (const Range& r : {Range{3, 3, {3}}, Range{4, 3, {}}, Range{-2, 1, {-2, -1, 0, 1}}})
        EXPECT_EQ(inclusive_range_to_vec(r.from, r.to), r.want) << r.from << ".." << r.to;

    struct Split {
        std::string text;
        std::vector<std::string> want;
    };
    for (const Split& s : {Split{"a;b;", {"a", "b", ""}}, Split{"a;;b", {"a", "", "b"}}, Split{";", {"", ""}},
                           Split{"", {""}}, Split{"abc", {"abc"}}})
        EXPECT_EQ(split_to_strings(s.text, ";"), s.want) << s.text;

    EXPECT_TRUE(device_memory_labels({}).empty());
    EXPECT_EQ(device_memory_labels({{524288000, tensor::Device::cpu()}, {1048575, tensor::Device::cpu()}}),
              (std::vector<std::string>{"cpu (avail: 0MB)", "cpu (avail: 500MB)"}));

    const auto kept = files_containing_name({"a/Adapter.bin", "adapter.bin", "x"}, "adapter");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], (std::pair<std::string, std::string>{"adapter.bin", "adapter"}));
    EXPECT_EQ(files_containing_name({"a", "b"}, "").size(), 2u);

    EXPECT_TRUE(rope_inverse_frequencies(10000, 1).empty());
    const auto f = rope_inverse_frequencies(10000, 4);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_FLOAT_EQ(f[1], 1.0f / std::pow(10000.0f, 0.5f));
    EXPECT_EQ(remainder_by_count({-2, 25, 48}, 24), (std::vector<float>{-2, 1, 0}));
    EXPECT_EQ(divide_by_count({5}, 24), (std::vector<float>{5.0f / 24.0f}));
    EXPECT_EQ(sum_span_lengths({{{0, 3}, {10, 12}}, {}, {{5, 5}}}), 5u);
    EXPECT_EQ(sum_span_lengths({}), 0u);
}

TEST(MultimodalTensorUtils, EachElementOrTheFirstError) {
    const Tensor rows = tensor::from_vector<float>({0, 1, 2, 3, 4, 5, 6, 7}, {4, 2});
    const auto picked = tensor_rows_at(rows, {3, 0});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].dims(), (std::vector<std::size_t>{2}));
    EXPECT_EQ(picked[0].to_vec<float>(), (std::vector<float>{6, 7}));
    EXPECT_EQ(picked[1].to_vec<float>(), (std::vector<float>{0, 1}));
    EXPECT_THROW(tensor_rows_at(rows, {0, 4}), base::Error) << "an index past dimension 0";

    std::vector<Tensor> four;
    for (int i = 0; i < 4; ++i) four.push_back(tensor::from_vector<float>({10.f * i, 10.f * i + 1, 10.f * i + 2}, {3}));
    std::vector<float> got;
    for (const Tensor& t : mrope_section_rows(four)) got.push_back(t.to_vec<float>()[0]);
    EXPECT_EQ(got, (std::vector<float>{0, 11, 22, 30}));

    const auto padded = pad_each_to_length({tensor::ones({3, 5}), tensor::ones({7, 5})}, 7);
    EXPECT_EQ(padded[0].dims(), (std::vector<std::size_t>{7, 5}));
    const std::vector<float> v = padded[0].to_vec<float>();
    EXPECT_EQ(v[14], 1.0f);
    EXPECT_EQ(v[15], 0.0f);
    EXPECT_EQ(v.back(), 0.0f);
    EXPECT_EQ(padded[1].to_vec<float>(), std::vector<float>(35, 1.0f));
    EXPECT_THROW(pad_each_to_length({tensor::ones({3}), tensor::scalar(1.0f)}, 4), base::Error);

    const auto halves = tensors_to_dtype({rows}, tensor::DType::F16);
    EXPECT_EQ(halves[0].dtype(), tensor::DType::F16);
    const auto same = tensors_to_device_dtype({rows}, tensor::Device::cpu(), tensor::DType::F32);
    EXPECT_TRUE(same[0].shares_storage(rows)) << "no copy when already so";
    EXPECT_EQ(unsqueeze_each({rows})[0].dims(), (std::vector<std::size_t>{1, 4, 2}));
    EXPECT_TRUE(unsqueeze_each({}).empty());
    EXPECT_TRUE(tensor_rows_at(rows, {}).empty());
}

TEST(MultimodalMediaItems, EveryItemResolvedOrABrokenInvariant) {
    EXPECT_TRUE(resolve_all_images({}).empty());
    const Tensor a = tensor::ones({2});
    EXPECT_EQ(resolve_all_images({a, a}).size(), 2u);
    try {
        resolve_all_images({a, std::nullopt}, "all images should be resolved");
        FAIL() << "resolved";
    } catch (const base::Panic& p) {
        EXPECT_NE(std::string(p.what()).find("all images should be resolved"), std::string::npos);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::multimodal
