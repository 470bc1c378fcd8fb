#include "velto-nimbrel-core/vision_models/phi4/config.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::vision_models::phi4 {
namespace {

TEST(Phi4MMConfig, HeadWidthAndKeyValueHeads) {
    struct Case {
        std::uint64_t hidden, heads;
        std::optional<std::uint64_t> kv;
        std::uint64_t head_dim, kv_heads;
    };
    const Case cases[] = {
        {3072, 24, 8, 128, 8},
        {3072, 24, std::nullopt, 128, 24},
        {100, 3, 1, 33, 1},  // integer division
    };
    for (const auto& c : cases) {
        Phi4MMConfig cfg;
        cfg.hidden_size = c.hidden;
        cfg.num_attention_heads = c.heads;
        cfg.num_key_value_heads = c.kv;
        EXPECT_EQ(cfg.head_dim(), c.head_dim);
        EXPECT_EQ(cfg.num_kv_heads(), c.kv_heads);
    }
    Phi4MMConfig cfg;
    cfg.hidden_size = 3072;
    cfg.num_attention_heads = 24;
    cfg.partial_rotary_factor = 0.75;
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<double>(cfg.head_dim()) * cfg.partial_rotary_factor), 96u);
}

TEST(Phi4MMConfig, NoHeadsIsAnError) {
    Phi4MMConfig cfg;
    cfg.hidden_size = 3072;
    cfg.num_attention_heads = 0;
    EXPECT_THROW(cfg.head_dim(), base::Error);
    EXPECT_THROW(cfg.num_kv_heads(), base::Error);
    cfg.num_attention_heads = 24;
    cfg.num_key_value_heads = 0;
    EXPECT_THROW(cfg.num_kv_heads(), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::phi4
