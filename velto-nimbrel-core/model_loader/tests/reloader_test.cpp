// The engine handle reloads a model through its kept selection: the
// selection becomes a loader by `loader_from_model_selection` and the loader
// loads from the hub (here a local model folder).

#include "velto-nimbrel-core/model_loader/reloader.hpp"

#include "tools/gguf_writer/tiny_models.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::model_loader {
namespace {

namespace fs = std::filesystem;

struct F32 final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

TEST(SelectionReloader, AReloadGoesThroughTheModelSelection) {
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    fs::create_directories(dir / "repo");
    gguf_writer::TinyLlamaOptions o;
    o.matrices = o.embedding = o.head = tensor::GgmlDType::Q8_0;
    o.embedding_length = 64;
    o.feed_forward_length = 128;
    gguf_writer::write_tiny_llama(dir / "repo" / "model.gguf", o);

    velto_nimbrel_core::ModelSelection selection;
    selection.kind = velto_nimbrel_core::ModelSelection::Kind::Gguf;
    selection.model_id = (dir / "repo").string();
    selection.quantized_filenames = "model.gguf";
    ReloadLoadOptions options;
    options.token_source = utils::TokenSource{utils::TokenSource::NoToken{}};
    options.dtype = std::make_shared<F32>();
    options.silent = true;

    std::vector<std::size_t> built;  // the variant index of every selection handed over
    const LoaderFactory counting = [&](LoaderArgs args) {
        built.push_back(args.model.index());
        return loader_from_model_selection(std::move(args));
    };
    auto first = selection_reloader(selection, options, counting)();
    first->build_loader();
    auto handle = create_engine_instance(first->load(), DefaultSchedulerConfig{4}, {});
    ASSERT_EQ(built.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<GgufSelection>(ModelSelection{selection_of_reload(selection)}));

    const std::string id = (dir / "repo").string();
    handle->engines.write()->erase(id);
    ReloadConfig config;
    config.reloader = selection_reloader(selection, options, counting);
    config.scheduler_config = DefaultSchedulerConfig{4};
    handle->unloaded_models.write()->emplace(id, config);
    EXPECT_FALSE(handle->reload_model(id));
    EXPECT_EQ(built.size(), 2u);
    EXPECT_EQ(handle->engines.read()->count(id), 1u);
    EXPECT_EQ(handle->unloaded_models.read()->count(id), 0u);

    // A selection whose files are gone fails in the load, after the loader was built.
    velto_nimbrel_core::ModelSelection gone = selection;
    gone.quantized_filenames = "missing.gguf";
    ReloadConfig broken = config;
    broken.reloader = selection_reloader(gone, options, counting);
    handle->unloaded_models.write()->emplace("gone", broken);
    const auto e = handle->reload_model("gone");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EngineError::Kind::ReloadFailed);
    EXPECT_EQ(e->value.rfind("Failed to load model: ", 0), 0u) << e->value;
    EXPECT_EQ(built.size(), 3u);
}

}  // namespace
}  // namespace velto_nimbrel_core::model_loader
