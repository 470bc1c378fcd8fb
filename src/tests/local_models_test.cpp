#include "platform/json/json.hpp"
#include "src/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_testing;

TEST(LocalModelCommands, ListAndDeleteThroughTheCommands) {
    Sandbox box;
    auto s = offline_settings();
    s.gguf_repo_owner = "tiny-owner";
    app_lib::settings::install(s);
    StartedApp t;
    const std::filesystem::path hub = std::getenv("HUGGINGFACE_HUB_CACHE");
    const auto folder = hub / "models--tiny-owner--Qwen2.5-3B-Instruct-GGUF";
    pv_testing::write_text((std::filesystem::create_directories(folder / "blobs"), folder / "blobs" / "abc"), "1234");

    const json::Value local = json::parse(t.invoke("list_local_hf_models").json);
    ASSERT_EQ(local.find("models")->size(), 1u);
    EXPECT_EQ(local.find("models")->as_array()[0].find("model_id")->as_string(), "tiny-owner/Qwen2.5-3B-Instruct-GGUF");
    EXPECT_EQ(local.find("total_size_display")->as_string(), "4 B");

    const json::Value supported = json::parse(t.invoke("list_supported_hf_models").json);
    ASSERT_EQ(supported.find("models")->size(), 15u);
    EXPECT_TRUE(supported.find("models")->as_array()[8].find("is_incomplete")->as_bool());

    EXPECT_EQ(t.invoke("delete_local_hf_model", R"({"modelId":"tiny-owner/Qwen2.5-3B-Instruct-GGUF"})").json, "null");
    EXPECT_FALSE(std::filesystem::exists(folder));
    auto missing = t.invoke("delete_local_hf_model", R"({"modelId":"tiny-owner/Qwen2.5-3B-Instruct-GGUF"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(json::parse(missing.json).as_string(), "Model cache directory not found: " + folder.string());
    EXPECT_EQ(t.invoke("download_hf_model", R"({"modelId":"google/gemma-3n-E2B-it"})").json,
              R"("Model downloads are not supported on this platform (requested: google/gemma-3n-E2B-it).")");
}

}  // namespace
