// The CLIP configuration is read as it streams from the file.

#include "velto-nimbrel-core/diffusion_models/clip/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velto_nimbrel_core::diffusion_models::clip {
namespace {

TEST(ClipConfigFile, TheRepositoryFileReadsFromTheStream) {
    const auto path = std::filesystem::path(PV_SOURCE_DIR) /
                      "velto-nimbrel-core/diffusion_models/clip/tests/clip-vit-large-patch14.json";
    const auto c = json::read_file(json::kind<ClipConfig>(), path.string());
    EXPECT_EQ(c.text_config.vocab_size, 49408u);
    EXPECT_EQ(c.text_config.projection_dim, 768u);
    EXPECT_EQ(c.text_config.max_position_embeddings, 77u);
    EXPECT_EQ(c.text_config.hidden_act, ClipActivation::QuickGelu);
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::clip
