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

// ---- loading a tiny FLUX model from a fake hub

#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_text_encoders.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/pipeline.hpp"
#include "velto-nimbrel-core/pipeline/prompt_text_processors.hpp"
#include "velto-nimbrel-core/pipeline/response.hpp"

#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sampler.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"

#include <png.h>

#include <fstream>

namespace {

using namespace velto_nimbrel_core;
namespace flux = velto_nimbrel_core::diffusion_models::flux;

TEST(FluxWeightFiles, PicksTheFirstMatchingNameAndTheAutoencoder) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;  // empty: no match
    };
    const Case cases[] = {
        {{"README.md", "ae.safetensors", "flux1-schnell.safetensors"}, "flux1-schnell.safetensors"},
        {{"flux12-dev.safetensors", "ae.safetensors"}, "flux12-dev.safetensors"},
        {{"flux-schnell.safetensors", "FLUX1-schnell.safetensors", "flux1-pro.safetensors",
          "flux1-schnell.safetensors.lock", "ae.safetensors"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        pv_testing::TempDir dir;
        for (const auto& f : c.files) pv_testing::write_text(dir / f, "x");
        const ModelRepoFiles repo(dir.path().string(), std::nullopt);
        try {
            const auto paths = FluxArchLoader(0).weight_files(repo);
            ASSERT_FALSE(c.expected.empty()) << "matched " << paths[0];
            EXPECT_EQ(paths, (std::vector<std::filesystem::path>{dir / c.expected, dir / "ae.safetensors"}));
        } catch (const base::Error& e) {
            EXPECT_TRUE(c.expected.empty()) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "Expected at least 1 .safetensors file matching the FLUX regex, please raise an issue.");
        }
    }
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "flux1-dev.safetensors", "x");
    try {
        (void)FluxArchLoader(0).weight_files(ModelRepoFiles(dir.path().string(), std::nullopt));
        FAIL() << "found an autoencoder that is not there";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("ae.safetensors"), std::string::npos) << e.what();
    }
}

// PNG width and height from the IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b(24);
    in.read(reinterpret_cast<char*>(b.data()), 24);
    const auto be = [&](std::size_t o) { return (b[o] << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]; };
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
    return {static_cast<std::uint32_t>(be(16)), static_cast<std::uint32_t>(be(20))};
}

// A tiny FLUX repository (with its text-encoder repositories) under `root`;
// returns the model's folder.
std::filesystem::path write_tiny_flux_repos(const std::filesystem::path& root) {
    flux::testing::write_text_encoder_repos(root, "tiny-owner");
    const auto model = root / "black-forest-labs" / "FLUX.1-schnell";
    std::filesystem::create_directories(model / "transformer");
    std::filesystem::create_directories(model / "vae");
    // The real widths with no blocks: only the embedders and the final layer.
    const flux::FluxConfig config{64, flux::testing::kClipWidth, flux::testing::kT5Width, 24, 0, 0, false};
    pv_testing::write_text(model / "transformer" / "config.json",
                           R"({"in_channels": 64, "pooled_projection_dim": 10, "joint_attention_dim": 12,
                               "num_attention_heads": 24, "num_layers": 0, "num_single_layers": 0,
                               "guidance_embeds": false, "_class_name": "FluxTransformer2DModel"})");
    pv_testing::write_text(model / "vae" / "config.json",
                           R"({"in_channels": 3, "out_channels": 3, "block_out_channels": [4, 8], "layers_per_block": 1,
                               "latent_channels": 16, "scaling_factor": 0.3611, "shift_factor": 0.1159,
                               "norm_num_groups": 2})");
    auto w = flux::testing::tiny_flux_weights(config, {}, 5);
    for (auto& [k, v] : w) v = v.to_dtype(tensor::DType::BF16);
    tensor::save_safetensors(w, model / "flux1-schnell.safetensors");
    const flux::FluxAutoEncoderConfig ae{3, 3, {4, 8}, 1, 16, 0.3611, 0.1159, 2};
    tensor::save_safetensors(flux::testing::tiny_autoencoder_weights(ae, 6), model / "ae.safetensors");
    return model;
}

TEST(DiffusionLoader, TinyFluxFromTheHubGivesEachPromptAnImageOfItsSize) {
    pv_testing::TempDir repos, cache, out;
    const auto model = write_tiny_flux_repos(repos.path());
    fake_hub::FakeHub hub({.root = repos.path()});

    DiffusionLoaderBuilder b;
    b.model_id = "black-forest-labs/FLUX.1-schnell";
    b.t5_repo_owner = "tiny-owner";
    const auto loader = std::move(b).build(0);
    auto& diffusion = dynamic_cast<DiffusionLoader&>(*loader);
    DiffusionLoadRequest request{.dtype = tensor::DType::BF16, .silent = true, .cache_dir = cache.path(),
                                 .endpoint = hub.endpoint()};
    request.explicit_device_map = true;
    EXPECT_THROW(
        {
            try {
                diffusion.load_from_hub(request);
            } catch (const base::Error& e) {
                EXPECT_STREQ(e.what(), "Device mapping is not supported for diffusion models.");
                throw;
            }
        },
        base::Error);
    request.explicit_device_map = false;
    request.in_situ_quantization = true;
    EXPECT_THROW(diffusion.load_from_hub(request), base::Error);
    request.in_situ_quantization = false;
    // A configuration missing a key names its file.
    const std::string vae = pv_testing::read_text(model / "vae" / "config.json");
    pv_testing::write_text(model / "vae" / "config.json", R"({"in_channels": 3})");
    try {
        diffusion.load_from_paths({{model / "transformer" / "config.json", model / "vae" / "config.json"},
                                   {model / "flux1-schnell.safetensors", model / "ae.safetensors"}},
                                  request);
        ADD_FAILURE() << "loaded without its autoencoder configuration";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("vae/config.json: "), std::string::npos) << e.what();
    }
    pv_testing::write_text(model / "vae" / "config.json", vae);

    const SharedPipeline shared = diffusion.load_from_hub(request);
    auto guard = shared->lock();
    const auto meta = guard->metadata();
    EXPECT_EQ(meta->max_seq_len, 256u);
    EXPECT_TRUE(meta->eos_tok.empty());
    EXPECT_EQ(meta->output_modalities, std::vector<Modality>{Modality::Vision});
    EXPECT_EQ(guard->category().kind, ModelCategory::Kind::Diffusion);

    // Two requests of different sizes in one step.
    DiffusionInputs in{{"a red fox", "the blue sky"}, {32, 48}, {{32, 48}, {16, 16}}};
    const ForwardResult result = guard->run_forward(ErasedInputs::of(in), false);
    const auto& images = std::get<ImageResult>(result).images;
    ASSERT_EQ(images.size(), 2u);
    // This autoencoder has two levels: a latent cell of 16 pixels decodes to 4.
    EXPECT_EQ(std::make_pair(images[0].width, images[0].height), std::make_pair(12u, 8u));
    EXPECT_EQ(std::make_pair(images[1].width, images[1].height), std::make_pair(4u, 4u));
    const std::string path = (out / "fox.png").string();
    pipeline::write_png(images[0], path);
    EXPECT_EQ(png_size(path), std::make_pair(12u, 8u));
}

TEST(DiffusionLoader, EngineStepWritesEachRequestsImageAtItsPath) {
    pv_testing::TempDir repos, cache, out;
    write_tiny_flux_repos(repos.path());
    fake_hub::FakeHub hub({.root = repos.path()});
    DiffusionLoaderBuilder b;
    b.model_id = "black-forest-labs/FLUX.1-schnell";
    b.t5_repo_owner = "tiny-owner";
    const auto loader = std::move(b).build(0);
    const SharedPipeline shared = dynamic_cast<DiffusionLoader&>(*loader).load_from_hub(
        {.dtype = tensor::DType::BF16, .silent = true, .cache_dir = cache.path(), .endpoint = hub.endpoint()});
    auto guard = shared->lock();
    Pipeline& p = *guard;

    // Two image requests of different sizes, each with its own output file.
    struct Case {
        const char* prompt;
        DiffusionParams size;
        const char* file;
        std::uint32_t width, height;
    };
    const Case cases[] = {{"a red fox", {32, 48}, "fox.png", 12, 8}, {"the blue sky", {16, 16}, "sky.png", 4, 4}};
    auto [tx, rx] = runtime::channel<Response>(8);
    const auto sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    std::vector<std::unique_ptr<Sequence>> owned;
    std::vector<Sequence*> seqs;
    for (const Case& c : cases) {
        SequenceParams s;
        s.prompt = c.prompt;
        s.id = owned.size();
        s.response_sender = tx;
        s.sampler = sampler;
        s.group = std::make_shared<SequenceGroup>(1, std::nullopt, false, false);
        s.single_step = true;
        s.diffusion_params = c.size;
        s.image_output = (out / c.file).string();
        owned.push_back(std::make_unique<Sequence>(std::move(s)));
        owned.back()->set_state(SequenceState::running_prompt());
        seqs.push_back(owned.back().get());
    }
    PrefixCacher cacher(16, true, false);
    p.step(seqs, true, false, cacher, false, make_sampling_rng(1),
           DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()});

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string path = (out / c.file).string();
        EXPECT_TRUE(seqs[i]->is_finished()) << c.file;
        Response r;
        ASSERT_EQ(rx.try_recv(r), runtime::RecvStatus::Ok) << c.file;
        const auto* answer = std::get_if<ImageAnswer>(&r);
        ASSERT_NE(answer, nullptr) << response_kind_name(r);
        ASSERT_EQ(answer->choices.size(), 1u);
        EXPECT_EQ(answer->choices[0].url, path);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << path;
        image.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
        EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(c.width, c.height)) << c.file;
    }
}

// What the loader hands the architecture loader, recorded; the model is
// FLUX's own.
struct RecordingArch final : DiffusionArchLoader {
    FluxArchLoader flux{0};
    struct Seen {
        std::uint64_t silent_loads = 0;
        bool progress_hidden = false;
        std::string mapper;
        tensor::DType dtype = tensor::DType::F32;
        std::vector<float> ae_weight;  // one autoencoder tensor as read
    };
    mutable std::optional<Seen> seen;
    mutable bool refuse = false;
    std::vector<std::filesystem::path> weight_files(const ModelRepoFiles& repo) const override {
        return flux.weight_files(repo);
    }
    std::vector<std::string> config_files() const override { return flux.config_files(); }
    std::vector<bool> component_list() const override { return flux.component_list(); }
    std::unique_ptr<diffusion_models::DiffusionModel> load_model(std::vector<std::string> texts,
                                                                 std::vector<velto_nimbrel_quant::ShardedWeights> weights,
                                                                 const DiffusionLoadSettings& settings) const override {
        seen = Seen{utils::progress_suppression_depth(), settings.progress && settings.progress->hidden(),
                    settings.mapper ? settings.mapper->debug() : "", settings.dtype,
                    weights[1].get_unchecked_dtype("decoder.conv_in.weight", tensor::DType::F32).to_vec<float>()};
        if (refuse) base::fail("refused");
        return flux.load_model(std::move(texts), std::move(weights), settings);
    }
};

// Silent loads are counted for their whole length (twice through the hub),
// on failure too; the mapper keeps everything on the processor; the dtype is
// resolved from the request; NIMBREL_NO_MMAP reads the same weights into
// memory instead of mapping them, without the mapping's log line.
TEST(DiffusionLoader, LoadContextSilentCountAndThreadedReading) {
    pv_testing::TempDir repos, cache;
    write_tiny_flux_repos(repos.path());
    fake_hub::FakeHub hub({.root = repos.path()});
    auto arch = std::make_unique<RecordingArch>();
    const RecordingArch& rec = *arch;
    const DiffusionLoader loader("black-forest-labs/FLUX.1-schnell", ModelKind{}, std::move(arch), "tiny-owner");
    struct Case {
        bool silent;
        const char* no_mmap;  // null: unset
        std::optional<tensor::DType> dtype;
        std::uint64_t silent_loads;
        tensor::DType resolved;
        bool mmap_line;
    };
    const Case cases[] = {
        {true, nullptr, std::nullopt, 2, tensor::DType::BF16, false},
        {false, nullptr, tensor::DType::F32, 0, tensor::DType::F32, true},
        {false, "1", tensor::DType::F32, 0, tensor::DType::F32, false},
        {false, "1 ", tensor::DType::BF16, 0, tensor::DType::BF16, true},
    };
    std::optional<std::vector<float>> ae_reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.silent ? "silent" : "loud") + " NIMBREL_NO_MMAP=" + (c.no_mmap ? c.no_mmap : "unset"));
        if (c.no_mmap) ::setenv("NIMBREL_NO_MMAP", c.no_mmap, 1);
        else ::unsetenv("NIMBREL_NO_MMAP");
        pv_testing::LogCapture logs;
        const DiffusionLoadRequest request{
            .dtype = c.dtype, .silent = c.silent, .cache_dir = cache.path(), .endpoint = hub.endpoint()};
        rec.seen.reset();
        const SharedPipeline p = loader.load_from_hub(request);
        ::unsetenv("NIMBREL_NO_MMAP");
        ASSERT_TRUE(rec.seen);
        EXPECT_EQ(rec.seen->silent_loads, c.silent_loads);
        EXPECT_EQ(rec.seen->progress_hidden, c.silent);
        EXPECT_EQ(rec.seen->mapper, "DummyDeviceMapper { nm_device: cpu }");
        EXPECT_EQ(rec.seen->dtype, c.resolved);
        EXPECT_EQ(p->lock()->metadata()->activation_dtype, c.resolved);
        EXPECT_EQ(logs.contains("Loading model using mmap strategy."), c.mmap_line);
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
        if (c.resolved == tensor::DType::F32) {
            if (ae_reference) EXPECT_EQ(rec.seen->ae_weight, *ae_reference);
            else ae_reference = rec.seen->ae_weight;
        }
    }
    EXPECT_TRUE(ae_reference);
    rec.refuse = true;
    EXPECT_THROW(loader.load_from_hub({.silent = true, .cache_dir = cache.path(), .endpoint = hub.endpoint()}),
                 base::Error);
    EXPECT_EQ(rec.seen->silent_loads, 2u);
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
}

}  // namespace
