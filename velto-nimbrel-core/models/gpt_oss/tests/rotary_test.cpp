#include "velto-nimbrel-core/models/gpt_oss/rotary.hpp"

#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::gpt_oss {
namespace {

TEST(GptOssRotary, OnlyYarnSelectsTheScaledTables) {
    Config cfg;
    cfg.hidden_size = 64;
    cfg.num_attention_heads = 1;
    cfg.max_position_embeddings = 8;
    cfg.rope_theta = 150000;
    cfg.rope_scaling = RopeScaling{"yarn", 32, 4096, 32, 1, false};
    const auto yarn = gpt_oss_rotary(cfg, tensor::Device::cpu(), tensor::DType::F32);
    ASSERT_TRUE(std::holds_alternative<layers::GptOssRotaryEmbedding>(yarn));
    for (const char* other : {"YaRN", "linear"}) {
        cfg.rope_scaling->rope_type = other;
        EXPECT_TRUE(std::holds_alternative<layers::RotaryEmbedding>(gpt_oss_rotary(cfg, tensor::Device::cpu(), tensor::DType::F32)));
    }
    // Both tables carry the attention scale: position 0 rotates into scale · x.
    const auto x = tensor::ones({1, 1, 1, 64});
    const auto [q, k] = apply_gpt_oss_rotary(yarn, x, x, {0});
    EXPECT_NEAR(q.to_vec<float>()[0], 1.3465736f, 1e-6);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::gpt_oss
