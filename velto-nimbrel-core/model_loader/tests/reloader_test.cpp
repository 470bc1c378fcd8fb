// The engine handle reloads a model through its kept selection: the
// selection becomes a loader by `loader_from_model_selection` and the loader
// loads from the hub (here a local model folder).

#include "velto-nimbrel-core/model_loader/reloader.hpp"

#include "tools/gguf_writer/tiny_models.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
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

// The greedy tokens of one completion over `prompt` (none past the end-of-sequence token).
std::vector<std::uint32_t> greedy_tokens(RequestSender engine, const std::vector<std::uint32_t>& prompt) {
    auto [tx, rx] = runtime::channel<Response>(16);
    GenerationRequest g;
    g.payload = CompletionTokenIdsPayload{prompt};
    g.sampling.temperature = 0.0;
    g.sampling.max_len = 8;
    g.sampling.top_n_logprobs = 1;
    g.include_logprobs = true;
    g.response_channel = tx;
    if (!engine.send(Request::generate(std::move(g)))) return {};
    auto answer = rx.recv();
    if (!answer) return {};
    const auto* done = std::get_if<TextCompletion>(&*answer);
    if (!done || !done->choices[0].logprobs || !done->choices[0].logprobs->content) {
        ADD_FAILURE() << response_kind_name(*answer);
        return {};
    }
    std::vector<std::uint32_t> out;
    for (const auto& t : *done->choices[0].logprobs->content) out.push_back(t.top_logprobs.at(0).token);
    return out;
}

// A model kept with its selection is unloaded (its engine gone), and a
// request, or an explicit reload, loads it again through the selection: the
// same greedy tokens as the naive reference each time.
TEST(SelectionReloader, UnloadThenRequestOrReloadLoadsTheSameModelAgain) {
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    fs::create_directories(dir / "repo");
    gguf_writer::TinyLlamaOptions o;
    o.matrices = o.embedding = o.head = tensor::GgmlDType::F32;
    o.embedding_length = 64;
    o.feed_forward_length = 128;
    gguf_writer::write_tiny_llama(dir / "repo" / "model.gguf", o);
    const std::vector<std::uint32_t> prompt{40, 200, 7, 311};
    std::vector<std::uint32_t> want = tiny_text_model::Reference(dir / "repo" / "model.gguf").greedy(prompt, 8);
    if (auto eos = std::find(want.begin(), want.end(), 2u); eos != want.end()) want.erase(eos + 1, want.end());

    velto_nimbrel_core::ModelSelection selection;
    selection.kind = velto_nimbrel_core::ModelSelection::Kind::Gguf;
    selection.model_id = (dir / "repo").string();
    selection.quantized_filenames = "model.gguf";
    ReloadLoadOptions options;
    options.token_source = utils::TokenSource{utils::TokenSource::NoToken{}};
    options.dtype = std::make_shared<F32>();
    options.silent = true;
    std::size_t built = 0;
    const LoaderFactory counting = [&](LoaderArgs args) {
        ++built;
        return loader_from_model_selection(std::move(args));
    };

    auto first = selection_reloader(selection, options, counting)();
    first->build_loader();
    EngineBuilder e;
    e.pipeline = first->load();
    const std::weak_ptr<PipelineMutex> loaded = e.pipeline;
    e.scheduler = DefaultSchedulerConfig{4};
    keep_for_reload(e, selection, options, counting);
    auto handle = create_engine_instance(std::move(e));
    const std::string id = (dir / "repo").string();
    ASSERT_EQ(handle->model_id, id);
    EXPECT_EQ(greedy_tokens(std::get<RequestSender>(handle->sender_for_model(std::nullopt)), prompt), want);

    pv_testing::LogCapture log;
    EXPECT_FALSE(handle->unload_model(id));
    EXPECT_TRUE(log.contains("Model " + id + " unloaded")) << log.text();
    EXPECT_EQ(handle->engines.read()->count(id), 0u);
    EXPECT_TRUE(loaded.expired()) << "the unloaded pipeline is still held";
    ASSERT_EQ(handle->unloaded_models.read()->count(id), 1u);
    EXPECT_EQ(handle->unload_model(id)->to_string(), (EngineError{EngineError::Kind::ModelAlreadyUnloaded, id}.to_string()));
    EXPECT_EQ(built, 1u);

    // A request for the default model reloads it.
    EXPECT_EQ(greedy_tokens(std::get<RequestSender>(handle->sender_for_model(std::nullopt)), prompt), want);
    EXPECT_EQ(built, 2u);
    EXPECT_EQ(handle->unloaded_models.read()->count(id), 0u);

    // Unloaded again, an explicit reload does the same.
    EXPECT_FALSE(handle->unload_model(id));
    EXPECT_FALSE(handle->reload_model(id));
    EXPECT_EQ(built, 3u);
    EXPECT_EQ(greedy_tokens(std::get<RequestSender>(handle->sender_for_model(id)), prompt), want);

    // Refusals: an unknown id, and an engine started without a reloader.
    EXPECT_EQ(handle->unload_model("nope")->kind, EngineError::Kind::ModelNotFound);
    auto bare = create_engine_instance(first->load(), DefaultSchedulerConfig{4}, {}, std::string("bare"));
    const auto refused = bare->unload_model("bare");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->to_string(), "NoLoaderConfig(\"bare\")");
    EXPECT_EQ(bare->engines.read()->count("bare"), 1u);
}

}  // namespace
}  // namespace velto_nimbrel_core::model_loader
