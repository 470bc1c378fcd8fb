#pragma once
// Settings of the build and the installation: the backend's production host
// and client pair, the client deploy key, the model hub's access token and
// the lyrics editor's address. None is a constant of the code: each is read
// from the settings file "settings.json" in the application data folder (a
// JSON object with these keys) and from the environment, which wins:
//
//     key                 environment variable          default
//     api_host            PICTOVA_API_HOST              "" (no backend configured)
//     client_id           PICTOVA_CLIENT_ID             "quillmark"
//     client_secret       PICTOVA_CLIENT_SECRET         ""
//     deploy_key          PICTOVA_DEPLOY_KEY            ""
//     hub_token           PICTOVA_HUB_TOKEN             ""
//     lyrics_editor_url   PICTOVA_LYRICS_EDITOR_URL     "http://localhost:3002"
//     ca_file             PICTOVA_BACKEND_CA_FILE       unset (the system's roots)
//     gguf_repo_owner     PICTOVA_GGUF_REPO_OWNER       ""
//     deepseek_gguf_repo_owner  PICTOVA_DEEPSEEK_GGUF_REPO_OWNER  ""
//     t5_repo_owner       PICTOVA_T5_REPO_OWNER         "" (T5_REPO_OWNER of the environment)
//
// The three owners are the namespaces (the part before "/") of the quantised
// prompt-enhancer and catalogue repositories and of FLUX's T5 encoder.
//
// ca_file names a PEM file that the backend client trusts instead of the
// system's roots (a local test backend); an empty value leaves it unset.
// The client secret, the deploy key and the hub token are never logged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
    std::string api_host;
    std::string client_id = "quillmark";
    std::string client_secret;
    std::string deploy_key;
    std::string hub_token;
    std::string lyrics_editor_url = "http://localhost:3002";
    // Trust only this certificate file for the backend instead of the
    // system's roots.
    std::optional<std::filesystem::path> ca_file;
    std::string gguf_repo_owner;
    std::string deepseek_gguf_repo_owner;
    std::string t5_repo_owner;
};

// The defaults, then the settings file of `data_dir` (when it exists), then
// the environment. A settings file that cannot be read is logged and skipped.
Settings load(const std::filesystem::path& data_dir);

// The settings in force: those last installed, or the defaults with the
// environment before any install.
std::shared_ptr<const Settings> current();
void install(Settings settings);

}  // namespace app_lib::settings
