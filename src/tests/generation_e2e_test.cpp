// End to end with tiny random models served by a fake hub: the prompt
// enhancer's Qwen2 GGUF preset and FLUX.1-schnell load into real engines.

#include "platform/json/json.hpp"
#include "src/command/artworks.hpp"
#include "src/command/generate.hpp"
#include "src/command/prompt_enhancer.hpp"
#include "src/tests/fixture.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_text_encoders.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace {

using namespace app_testing;
namespace fs = std::filesystem;
namespace flux = velto_nimbrel_core::diffusion_models::flux;
using tensor::GgufValue;
using tensor::GgufValueType;

// The FLUX repository with the real widths and no blocks, and its text encoders.
void write_tiny_flux(const fs::path& root) {
    flux::testing::write_text_encoder_repos(root, "tiny-owner");
    const auto model = root / "black-forest-labs" / "FLUX.1-schnell";
    fs::create_directories(model / "transformer");
    fs::create_directories(model / "vae");
    const flux::FluxConfig config{64, flux::testing::kClipWidth, flux::testing::kT5Width, 24, 0, 0, false};
    pv_testing::write_text(model / "transformer" / "config.json",
                           R"({"in_channels": 64, "pooled_projection_dim": 10, "joint_attention_dim": 12,
                               "num_attention_heads": 24, "num_layers": 0, "num_single_layers": 0,
                               "guidance_embeds": false})");
    pv_testing::write_text(model / "vae" / "config.json",
                           R"({"in_channels": 3, "out_channels": 3, "block_out_channels": [4, 8], "layers_per_block": 1,
                               "latent_channels": 16, "scaling_factor": 0.3611, "shift_factor": 0.1159,
                               "norm_num_groups": 2})");
    auto w = flux::testing::tiny_flux_weights(config, {}, 5);
    for (auto& [k, v] : w) v = v.to_dtype(tensor::DType::BF16);
    tensor::save_safetensors(w, model / "flux1-schnell.safetensors");
    const flux::FluxAutoEncoderConfig ae{3, 3, {4, 8}, 1, 16, 0.3611, 0.1159, 2};
    tensor::save_safetensors(flux::testing::tiny_autoencoder_weights(ae, 6), model / "ae.safetensors");
}

// A tiny Qwen2 GGUF under the preset's file name, with a word vocabulary and a chat template.
void write_tiny_qwen(const fs::path& root) {
    tiny_text_model::Options o;
    o.arch = "qwen2";
    o.qkv_bias = true;
    std::vector<GgufValue> tokens, scores, types;
    auto add = [&](std::string text, float score, std::int32_t type) {
        tokens.emplace_back(std::move(text));
        scores.emplace_back(score);
        types.emplace_back(type);
    };
    add("<unk>", 0.f, 2);
    add("<s>", 0.f, 3);
    add("</s>", 0.f, 3);
    for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0.f, 6);
    while (tokens.size() < o.vocab) add(fmt::format("\u2581w{}", tokens.size()), -static_cast<float>(tokens.size()), 1);
    o.set["qwen2.context_length"] = GgufValue(std::uint32_t{4096});  // room for the system prompt
    o.set["tokenizer.ggml.model"] = GgufValue("llama");
    o.set["tokenizer.ggml.tokens"] = GgufValue::array(GgufValueType::String, std::move(tokens));
    o.set["tokenizer.ggml.scores"] = GgufValue::array(GgufValueType::F32, std::move(scores));
    o.set["tokenizer.ggml.token_type"] = GgufValue::array(GgufValueType::I32, std::move(types));
    o.set["tokenizer.ggml.unknown_token_id"] = GgufValue(std::uint32_t{0});
    o.set["tokenizer.ggml.bos_token_id"] = GgufValue(std::uint32_t{1});
    o.set["tokenizer.ggml.eos_token_id"] = GgufValue(std::uint32_t{2});
    o.set["tokenizer.chat_template"] =
        GgufValue("{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}assistant:");
    const fs::path dir = root / "tiny-owner" / "Qwen2.5-3B-Instruct-GGUF";
    fs::create_directories(dir);
    tiny_text_model::write(dir / "Qwen2.5-3B-Instruct-Q4_K_M.gguf", o);
}

TEST(GenerationEndToEnd, EnhanceCacheAndGenerateWithTinyModels) {
    Sandbox box;
    pv_testing::TempDir repos;
    write_tiny_flux(repos.path());
    write_tiny_qwen(repos.path());
    fake_hub::FakeHub hub({.root = repos.path()});
    box.env.set("HF_ENDPOINT", hub.endpoint());
    box.env.unset("HF_HUB_CACHE");
    auto s = offline_settings();
    s.gguf_repo_owner = "tiny-owner";
    s.t5_repo_owner = "tiny-owner";
    app_lib::settings::install(s);
    app_lib::command::set_unload_wait(std::chrono::milliseconds(0));
    StartedApp t;
    // The real roads, watched: every model they build must be released again.
    std::vector<std::weak_ptr<void>> built;
    std::mutex built_mutex;
    app_lib::command::install_enhancer_builder([&, real = app_lib::command::engine_enhancer_builder()](
                                                   const app_lib::command::PresetBuild& b) {
        auto model = real(b);
        std::lock_guard lock(built_mutex);
        built.push_back(model);
        return model;
    });
    app_lib::command::install_image_builder([&, real = app_lib::command::engine_image_builder()](
                                                const app_lib::command::FluxBuild& b) {
        auto model = real(b);
        std::lock_guard lock(built_mutex);
        built.push_back(model);
        return model;
    });

    auto enhanced = t.invoke("enhance_prompt_for_song", R"({"songTitle":"a red fox","style":"snow"})");
    ASSERT_TRUE(enhanced.ok) << enhanced.json;
    const json::Value e = json::parse(enhanced.json);
    EXPECT_EQ(e.find("seed_prompt")->as_string(), "a red fox, snow");
    const std::string prompt = e.find("enhanced_prompt")->as_string();
    EXPECT_FALSE(prompt.empty());
    EXPECT_EQ(json::parse(t.invoke("get_prompt_enhancer_status").json).find("model_name")->as_string(), "Qwen 2.5 3B");

    // The model came through the hub into the application's cache.
    const fs::path cache = t.handle.app_data_dir() / "models" / "hub";
    EXPECT_TRUE(fs::exists(cache / "models--tiny-owner--Qwen2.5-3B-Instruct-GGUF" / "refs" / "main"));

    ASSERT_EQ(t.invoke("save_cached_prompt", "{\"songProviderId\":42,\"prompt\":" + json::quote(prompt) + "}").json, "null");
    auto generated = t.invoke("generate", R"({"songProviderId":42,"songTitle":"a red fox"})");
    ASSERT_TRUE(generated.ok) << generated.json;
    const std::string path = json::parse(generated.json).as_string();
    EXPECT_TRUE(std::regex_match(path, std::regex((t.handle.app_data_dir() / "images").string() +
                                                  "/image-generation-[0-9a-f-]{36}\\.png")));
    std::ifstream png(path, std::ios::binary);
    std::string magic(8, '\0');
    png.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    const json::Value status = json::parse(t.invoke("get_generation_status").json);
    EXPECT_EQ(status.find("status")->as_string(), "completed");
    EXPECT_EQ(status.find("prompt")->as_string(), prompt);  // the cached prompt, not a new enhancement
    const auto gallery = app_lib::command::open_artworks_store(t.handle).artworks;
    ASSERT_EQ(gallery.size(), 1u);
    EXPECT_EQ(gallery[0].image_url, "file:" + path);
    const auto events = t.handle.recorded_events();
    EXPECT_EQ(json::parse(events.back().payload).find("status")->as_string(), "completed");

    // The enhancer's engine ends with its unload; the FLUX engine ended with its run.
    EXPECT_EQ(json::parse(t.invoke("unload_prompt_enhancer").json).as_string(), "Model Qwen 2.5 3B unloaded.");
    // Presets whose architectures the engine cannot load yet answer their builder's error.
    for (const auto& [preset, name] : {std::pair{"phi35_mini", "Phi-3.5-mini"}, std::pair{"gemma_e2b", "Gemma 3n E2B"}}) {
        auto refused = t.invoke("load_prompt_enhancer", std::string(R"({"preset":")") + preset + "\"}");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(json::parse(refused.json).as_string().rfind(
                      std::string("Failed to load enhancer model: Failed to build ") + name + " model: ", 0),
                  0u)
            << refused.json;
    }
    ASSERT_EQ(built.size(), 2u);
    for (const auto& model : built) EXPECT_TRUE(model.expired());
    app_lib::command::install_enhancer_builder({});
    app_lib::command::install_image_builder({});
    app_lib::command::set_unload_wait(std::chrono::milliseconds(5000));
}

}  // namespace
