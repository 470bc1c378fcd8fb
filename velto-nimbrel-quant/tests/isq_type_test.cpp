#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using quant_test::error_of;
using tensor::DType;

TEST(IsqType, TextFormsAndCandidates) {
    EXPECT_EQ(isq_type_text(IsqType::F8E4M3), "fp8");
    EXPECT_EQ(isq_type_text(IsqType::Q4K), "q4k");
    EXPECT_EQ(isq_type_name(IsqType::Q4_0), "Q4_0");
    for (IsqType t : kAllIsqTypes) EXPECT_EQ(isq_type_from_text(isq_type_text(t)), t);
    EXPECT_EQ(isq_type_from_text("Q4K"), std::nullopt);
    EXPECT_EQ(static_cast<int>(IsqType::MXFP4), 21);
    struct Case {
        std::size_t bits;
        std::vector<IsqType> candidates;
    };
    const Case cases[] = {{2, {IsqType::Q2K, IsqType::AFQ2}}, {3, {IsqType::Q3K, IsqType::AFQ3}},
                          {4, {IsqType::Q4K, IsqType::AFQ4}}, {5, {IsqType::Q5K}},
                          {6, {IsqType::Q6K, IsqType::AFQ6}}, {8, {IsqType::Q8_0, IsqType::AFQ8}},
                          {7, {}}};
    for (const Case& c : cases) EXPECT_EQ(candidates_for_bits(c.bits), c.candidates) << c.bits;
}

TEST(IsqType, PackFactors) {
    struct Case {
        IsqType t;
        std::size_t f32, f16, u8;
    };
    const Case cases[] = {
        {IsqType::Q4_0, 8, 4, 2},  {IsqType::Q4_1, 7, 4, 2},  {IsqType::Q5_0, 6, 3, 2},  {IsqType::Q5_1, 6, 3, 2},
        {IsqType::Q8_0, 4, 2, 1},  {IsqType::Q8_1, 4, 2, 1},  {IsqType::F8Q8, 4, 2, 1},  {IsqType::Q2K, 13, 7, 4},
        {IsqType::Q3K, 10, 5, 3},  {IsqType::Q4K, 8, 4, 2},   {IsqType::Q5K, 6, 3, 2},   {IsqType::Q6K, 5, 3, 2},
        {IsqType::Q8K, 4, 2, 1},   {IsqType::AFQ4, 8, 4, 2},  {IsqType::AFQ6, 5, 3, 2},  {IsqType::HQQ8, 2, 2, 2},
        {IsqType::HQQ4, 4, 4, 4},  {IsqType::F8E4M3, 2, 2, 2}, {IsqType::MXFP4, 3, 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isq_pack_factor(c.t, DType::F32), c.f32) << isq_type_name(c.t);
        EXPECT_EQ(isq_pack_factor(c.t, DType::BF16), c.f16) << isq_type_name(c.t);
        EXPECT_EQ(isq_pack_factor(c.t, DType::U8), c.u8) << isq_type_name(c.t);
    }
    EXPECT_EQ(isq_pack_factor(IsqType::Q4K, DType::F4), 0u);
}

QuantizationConfig config(QuantizationConfig::Kind kind, std::uint64_t bits = 0) {
    QuantizationConfig c;
    c.kind = kind;
    c.bits = bits;
    return c;
}

TEST(QuantizationConfig, PackFactorAndBitsLabel) {
    using K = QuantizationConfig::Kind;
    EXPECT_EQ(config(K::Afq, 4).pack_factor(DType::BF16), 4u);
    EXPECT_EQ(config(K::Afq, 40).pack_factor(DType::F32), 4u);
    EXPECT_EQ(config(K::GptqAwq, 8).pack_factor(DType::F32), 4u);
    EXPECT_EQ(config(K::Fp8).pack_factor(DType::F32), 4u);
    EXPECT_EQ(config(K::Bitsandbytes).pack_factor(DType::F16), 4u);
    EXPECT_EQ(config(K::Mxfp4).pack_factor(DType::F32), 8u);
    EXPECT_EQ(error_of([] { config(K::GptqAwq, 7).pack_factor(DType::F32); }), "Unexpected bits in `pack_factor` 7");
    EXPECT_EQ(config(K::GptqAwq, 4).bits_label(), "4 bits");
    EXPECT_EQ(config(K::Fp8).bits_label(), "8 bits");
    EXPECT_EQ(config(K::Bitsandbytes).bits_label(), "8 bits");
    QuantizationConfig bnb4 = config(K::Bitsandbytes);
    bnb4.bnb_4bit_quant_type = "nf4";
    EXPECT_EQ(bnb4.bits_label(), "4 bits");
    EXPECT_EQ(config(K::Mxfp4).bits_label(), "4 bits");
}

}  // namespace
}  // namespace velto_nimbrel_quant
