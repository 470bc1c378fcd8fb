#include "src/setup/stores.hpp"
#include "src/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace app_testing;
namespace fs = std::filesystem;

TEST(SetEnvironment, RecordsTheHostAndTellsThePageButKeepsProduction) {
    Sandbox box;
    auto s = offline_settings();
    s.api_host = "api.example.test";
    app_lib::settings::install(s);
    StartedApp t;
    auto settings = t.handle.store(app_lib::setup::kSettingsStore);
    struct Case {
        const char* environment;
        const char* host;
    };
    for (const Case& c : {Case{"development", "\"localhost:3001\""}, Case{"production", "\"api.example.test\""}}) {
        auto answer = t.invoke("set_environment", std::string(R"({"environment":")") + c.environment + "\"}");
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json,
                  std::string(R"({"status":200,"message":"Environment changed to )") + c.environment + R"(."})");
        EXPECT_EQ(settings->get("api_host"), c.host);
        auto events = t.handle.recorded_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, "environment_did_change");
        EXPECT_EQ(events.back().target, "");
        EXPECT_EQ(events.back().payload, std::string("\"") + c.environment + "\"");
        // The native side follows the API host setting, not the recorded host.
        EXPECT_EQ(t.invoke("get_environment").json, R"("production")");
    }
}

TEST(SetEnvironment, RefusedArgumentsLogNothing) {
    Sandbox box;
    StartedApp t;
    pv_testing::LogCapture log;
    for (const char* payload : {R"({"environment":"Development"})", R"({"environment":1})", "{}"}) {
        auto answer = t.invoke("set_environment", payload);
        EXPECT_FALSE(answer.ok) << payload;
        EXPECT_TRUE(answer.json.starts_with(R"("invalid args `environment` for command `set_environment`: )"));
    }
    EXPECT_FALSE(log.contains("set_environment: "));
}

TEST(SettingsCommands, BuildNumberDebugAndTimestamp) {
    Sandbox box;
    StartedApp t;
    EXPECT_EQ(t.invoke("get_build_number").json, "null");
    auto debug = t.invoke("is_debug");
    EXPECT_TRUE(debug.ok);
    EXPECT_EQ(debug.json, "false");

    auto stamp = t.invoke("get_build_timestamp");
    EXPECT_TRUE(stamp.ok);
    EXPECT_TRUE(std::regex_match(stamp.json, std::regex(R"("\d{12}")"))) << stamp.json;

    auto settings = t.handle.store(app_lib::setup::kSettingsStore);
    settings->set("buildTimestamp", "240131");
    auto wrong = t.invoke("get_build_timestamp");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.json, R"({"status":102,"message":"invalid type: integer `240131`, expected a string"})");

    settings->remove("buildTimestamp");
    pv_testing::LogCapture log;
    auto missing = t.invoke("get_build_timestamp");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, R"({"status":102,"message":"Failed to get BUILD_TIMESTAMP."})");
    EXPECT_TRUE(log.contains("Failed to get BUILD_TIMESTAMP."));
}

TEST(SettingsCommands, InstallationIdFromTheMainStore) {
    Sandbox box;
    StartedApp t;
    auto main = t.handle.store(app_lib::setup::kMainStore);
    auto answer = t.invoke("settings_get_installation_id");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, main->get("installation_id"));

    main->set("installation_id", "7");
    EXPECT_EQ(t.invoke("settings_get_installation_id").json, R"("")");

    main->remove("installation_id");
    auto missing = t.invoke("settings_get_installation_id");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, R"({"error_code":0,"message":"Unknown error."})");
    EXPECT_FALSE(main->has("installation_id")) << "the command never creates an id";
}

TEST(SettingsCommands, DeleteLocalCacheRemovesOnlyTheImageFolder) {
    Sandbox box;
    StartedApp t;
    const fs::path images = box.data() / "images";
    pv_testing::write_text(images / "image-generation-1.png", "png");
    auto artworks = t.handle.store(app_lib::setup::kArtworksStore);
    artworks->set("artworks", R"([{"id":1,"image_url":"file:/x/image-generation-1.png"}])");

    pv_testing::LogCapture log;
    EXPECT_EQ(t.invoke("settings_delete_local_cache").json, "null");
    EXPECT_FALSE(fs::exists(images));
    EXPECT_TRUE(fs::exists(box.data() / "images-dev"));
    EXPECT_TRUE(fs::exists(box.data() / "models" / "hub"));
    EXPECT_TRUE(log.contains("Removed audio file directory: " + images.string()));

    auto again = t.invoke("settings_delete_local_cache");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.json, "null");
    EXPECT_TRUE(log.contains("Audio file directory does not exist: " + images.string()));
    EXPECT_TRUE(artworks->has("artworks"));
}

TEST(ChatCommands, RefuseOrAnswerAnEmptyAssistant) {
    Sandbox box;
    StartedApp t;
    struct Case {
        const char* command;
        const char* payload;
        bool ok;
        const char* answer;
        const char* target;  // of the Debug record, "" for none
        const char* note;
    };
    const Case cases[] = {
        {"chat_load_model", R"({"preset":"qwen25_3b","systemPrompt":null})", false,
         R"("Chat model is only supported on macOS, iOS, and Android.")", "app_lib::chat::command_load_model",
         "Chat model is only supported on macOS, iOS, and Android."},
        {"chat_unload_model", "{}", false, R"("No chat model was loaded.")", "app_lib::chat::command_unload_model",
         "Chat model is only supported on macOS, iOS, and Android."},
        {"chat_get_status", "{}", true,
         R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})", "", ""},
        {"chat_get_status", "{}", true,
         R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})", "", ""},
        {"chat_send_message", R"({"message":""})", false,
         R"("Pikto chat is only supported on macOS, iOS, and Android for now.")", "app_lib::chat::command_send_message",
         "Pikto chat is only supported on macOS, iOS, and Android for now."},
        {"chat_clear_history", "{}", false, R"("No chat model loaded.")", "app_lib::chat::command_clear_history",
         "Chat is only supported on macOS, iOS, and Android for now."},
        {"chat_get_history", "{}", true, "[]", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        pv_testing::LogCapture log;
        auto answer = t.invoke(c.command, c.payload);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.json, c.answer);
        std::vector<logging::Capture::Entry> entries;
        for (auto& e : log.entries())
            if (e.target.starts_with("app_lib::chat")) entries.push_back(e);
        if (*c.target) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].level, logging::Level::Debug);
            EXPECT_EQ(entries[0].target, c.target);
            EXPECT_EQ(entries[0].message, c.note);
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
    pv_testing::LogCapture log;
    EXPECT_FALSE(t.invoke("chat_load_model", R"({"preset":"llama"})").ok);
    for (const auto& e : log.entries()) EXPECT_FALSE(e.target.starts_with("app_lib::chat")) << e.message;
}

}  // namespace

namespace {

TEST(Settings, FileThenEnvironmentOverDefaults) {
    pv_testing::TempDir dir;
    app_testing::ScopedEnv env;
    for (const char* v : {"PICTOVA_API_HOST", "PICTOVA_CLIENT_ID", "PICTOVA_CLIENT_SECRET", "PICTOVA_DEPLOY_KEY",
                          "PICTOVA_HUB_TOKEN", "PICTOVA_LYRICS_EDITOR_URL", "PICTOVA_BACKEND_CA_FILE"})
        env.unset(v);
    auto defaults = app_lib::settings::load(dir.path());
    EXPECT_EQ(defaults.api_host, "");
    EXPECT_EQ(defaults.client_id, "quillmark");
    EXPECT_EQ(defaults.client_secret, "");
    EXPECT_EQ(defaults.lyrics_editor_url, "http://localhost:3002");
    EXPECT_FALSE(defaults.ca_file.has_value());

    pv_testing::write_text(dir / "settings.json",
                           R"({"api_host":"api.example.test","client_secret":"filesecretabc","deploy_key":"AB-C1-0000000001",)"
                           R"("hub_token":"hf_file","ca_file":"/etc/file-ca.pem","other":1})");
    env.set("PICTOVA_DEPLOY_KEY", "XY-Z9-9999999999");
    auto s = app_lib::settings::load(dir.path());
    EXPECT_EQ(s.api_host, "api.example.test");
    EXPECT_EQ(s.client_secret, "filesecretabc");
    EXPECT_EQ(s.deploy_key, "XY-Z9-9999999999");
    EXPECT_EQ(s.hub_token, "hf_file");
    EXPECT_EQ(s.ca_file, std::filesystem::path("/etc/file-ca.pem"));

    // The environment wins over the file, and an empty value falls back to the system's roots.
    env.set("PICTOVA_BACKEND_CA_FILE", "/tmp/env-ca.pem");
    EXPECT_EQ(app_lib::settings::load(dir.path()).ca_file, std::filesystem::path("/tmp/env-ca.pem"));
    env.set("PICTOVA_BACKEND_CA_FILE", "");
    EXPECT_FALSE(app_lib::settings::load(dir.path()).ca_file.has_value());
    env.unset("PICTOVA_BACKEND_CA_FILE");

    pv_testing::write_text(dir / "settings.json", R"({"client_secret":"filesecretabc","api_host":5})");
    pv_testing::LogCapture log;
    auto damaged = app_lib::settings::load(dir.path());
    EXPECT_EQ(damaged.client_secret, "");
    EXPECT_TRUE(log.contains("Failed to read settings file "));
    EXPECT_FALSE(log.contains("filesecretabc"));
}

}  // namespace

namespace {

TEST(Settings, RepositoryOwnersFromFileAndEnvironment) {
    pv_testing::TempDir dir;
    app_testing::ScopedEnv env;
    for (const char* v : {"PICTOVA_GGUF_REPO_OWNER", "PICTOVA_DEEPSEEK_GGUF_REPO_OWNER", "PICTOVA_T5_REPO_OWNER"})
        env.unset(v);
    EXPECT_EQ(app_lib::settings::load(dir.path()).gguf_repo_owner, "");
    pv_testing::write_text(dir / "settings.json",
                           R"({"gguf_repo_owner":"file-gguf","deepseek_gguf_repo_owner":"file-deep","t5_repo_owner":"file-t5"})");
    env.set("PICTOVA_T5_REPO_OWNER", "env-t5");
    auto s = app_lib::settings::load(dir.path());
    EXPECT_EQ(s.gguf_repo_owner, "file-gguf");
    EXPECT_EQ(s.deepseek_gguf_repo_owner, "file-deep");
    EXPECT_EQ(s.t5_repo_owner, "env-t5");
}

}  // namespace
