#include "src/settings/settings.hpp"

#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace app_lib::settings {

namespace {

constexpr std::string_view kLogTarget = "app_lib::settings";

// The settings file: every key optional.
struct SettingsFile {
    std::optional<std::string> api_host;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> deploy_key;
    std::optional<std::string> hub_token;
    std::optional<std::string> lyrics_editor_url;
    std::optional<std::string> ca_file;
    std::optional<std::string> gguf_repo_owner;
    std::optional<std::string> deepseek_gguf_repo_owner;
    std::optional<std::string> t5_repo_owner;
};

const json::Record<SettingsFile>& json_description(const SettingsFile*) {
    static const json::Record<SettingsFile> r("SettingsFile", {
        json::field("api_host", &SettingsFile::api_host),
        json::field("client_id", &SettingsFile::client_id),
        json::field("client_secret", &SettingsFile::client_secret),
        json::field("deploy_key", &SettingsFile::deploy_key),
        json::field("hub_token", &SettingsFile::hub_token),
        json::field("lyrics_editor_url", &SettingsFile::lyrics_editor_url),
        json::field("ca_file", &SettingsFile::ca_file),
        json::field("gguf_repo_owner", &SettingsFile::gguf_repo_owner),
        json::field("deepseek_gguf_repo_owner", &SettingsFile::deepseek_gguf_repo_owner),
        json::field("t5_repo_owner", &SettingsFile::t5_repo_owner),
    }, {.object_only = true});
    return r;
}

void take(std::string& out, const std::optional<std::string>& value) {
    if (value) out = *value;
}

void take_env(std::string& out, const char* name) {
    if (const char* v = std::getenv(name)) out = v;
}

void take_path(std::optional<std::filesystem::path>& out, const std::optional<std::string>& value) {
    if (!value) return;
    if (value->empty()) out.reset();
    else out = *value;
}

void apply_environment(Settings& s) {
    take_env(s.api_host, "PICTOVA_API_HOST");
    take_env(s.client_id, "PICTOVA_CLIENT_ID");
    take_env(s.client_secret, "PICTOVA_CLIENT_SECRET");
    take_env(s.deploy_key, "PICTOVA_DEPLOY_KEY");
    take_env(s.hub_token, "PICTOVA_HUB_TOKEN");
    take_env(s.lyrics_editor_url, "PICTOVA_LYRICS_EDITOR_URL");
    take_env(s.gguf_repo_owner, "PICTOVA_GGUF_REPO_OWNER");
    take_env(s.deepseek_gguf_repo_owner, "PICTOVA_DEEPSEEK_GGUF_REPO_OWNER");
    take_env(s.t5_repo_owner, "PICTOVA_T5_REPO_OWNER");
    if (const char* v = std::getenv("PICTOVA_BACKEND_CA_FILE")) take_path(s.ca_file, std::string(v));
}

std::mutex g_mutex;
std::shared_ptr<const Settings> g_current;

}  // namespace

Settings load(const std::filesystem::path& data_dir) {
    Settings s;
    const auto file = data_dir / kSettingsFileName;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        try {
            auto f = json::read<SettingsFile>(base::read_file(file));
            take(s.api_host, f.api_host);
            take(s.client_id, f.client_id);
            take(s.client_secret, f.client_secret);
            take(s.deploy_key, f.deploy_key);
            take(s.hub_token, f.hub_token);
            take(s.lyrics_editor_url, f.lyrics_editor_url);
            take_path(s.ca_file, f.ca_file);
            take(s.gguf_repo_owner, f.gguf_repo_owner);
            take(s.deepseek_gguf_repo_owner, f.deepseek_gguf_repo_owner);
            take(s.t5_repo_owner, f.t5_repo_owner);
        } catch (const std::exception& e) {
            // The reader's messages name positions and kinds, never values.
            PV_ERROR("Failed to read settings file {}: {}", file.string(), e.what());
        }
    }
    apply_environment(s);
    return s;
}

std::shared_ptr<const Settings> current() {
    std::lock_guard lock(g_mutex);
    if (!g_current) {
        Settings s;
        apply_environment(s);
        g_current = std::make_shared<const Settings>(std::move(s));
    }
    return g_current;
}

void install(Settings settings) {
    std::lock_guard lock(g_mutex);
    g_current = std::make_shared<const Settings>(std::move(settings));
}

}  // namespace app_lib::settings
