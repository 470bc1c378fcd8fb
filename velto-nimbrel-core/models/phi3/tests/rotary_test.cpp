#include "velto-nimbrel-core/models/phi3/rotary.hpp"

#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::phi3 {
namespace {

using tensor::DType;

TEST(PhiRotary, LongropeConfigChoosesTablesByTheLargestPosition) {
    Config cfg;
    cfg.hidden_size = 64;
    cfg.num_attention_heads = 8;
    cfg.rope_theta = 10000;
    cfg.max_position_embeddings = 8192;
    cfg.original_max_position_embeddings = 4096;
    cfg.rope_scaling = ClassicRopeScaling{std::vector<double>(4, 1.0), std::vector<double>(4, 2.0), RopeScalingKind::Su};
    const auto r = phi_rotary_embedding(DType::F32, cfg, tensor::Device::cpu());
    // scale 2: factor sqrt(1 + ln 2 / ln 4096).
    EXPECT_NEAR(r.short_cos.narrow(0, 0, 1).to_vec<float>()[0], std::sqrt(1 + std::log(2.0) / std::log(4096.0)), 1e-6);
    tensor::Generator g(1);
    const auto q = tensor::randn({2, 1, 1, 8}, 0, 1, DType::F32, &g);
    const auto rows = [&](std::size_t largest) { return r.forward(q, q, {3}, {1, largest}).first.to_vec<float>(); };
    EXPECT_EQ(rows(4095), rows(0));
    EXPECT_NE(rows(4096), rows(4095));
    cfg.rope_scaling.reset();
    const auto plain = phi_rotary_embedding(DType::F32, cfg, tensor::Device::cpu());
    EXPECT_FALSE(plain.long_cos);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi3
