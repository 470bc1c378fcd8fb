#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;

TEST(DiffusionLoaderBuilder, BuildsTheFluxLoaderOfTheKind) {
    struct Case {
        std::uint8_t kind;
        std::vector<bool> components;
    } cases[] = {{0, {false, false}}, {1, {true, false}}};
    for (const Case& c : cases) {
        DiffusionLoaderBuilder b;
        b.model_id = "black-forest-labs/FLUX.1-schnell";
        const auto loader = std::move(b).build(c.kind);
        EXPECT_EQ(loader->model_id(), "black-forest-labs/FLUX.1-schnell");
        EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Normal);
        const auto& arch = dynamic_cast<const DiffusionLoader&>(*loader).arch_loader();
        EXPECT_EQ(arch.component_list(), c.components) << int(c.kind);
        EXPECT_EQ(arch.config_files(), (std::vector<std::string>{"transformer/config.json", "vae/config.json"}));
    }
    EXPECT_THROW(DiffusionLoaderBuilder{}.build(0), base::Panic);
}

}  // namespace
