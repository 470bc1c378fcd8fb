#pragma once
// The store files in the application data folder and the keys they hold.
//
//     ".pictova.dat" / ".pictova-dev.dat"  main store (production / development):
//                                          installation_id, login_response
//     ".settings.pictova.dat"              buildTimestamp, api_host
//     ".generation.pictova.dat"            generation_status, generation_prompt,
//                                          generation_song_provider_id, generation_image_url,
//                                          generation_error, generation_started_at
//     ".enhanced-prompts.pictova.dat"      "prompt:" + song provider id
//     ".artworks.pictova.dat"              artworks
//
// Every open of a name gives the same in-memory store (`app.store(name)`);
// `set` reaches the file through the automatic save, `save` writes at once.

#include "platform/shell/app.hpp"
#include "platform/shell/store.hpp"
#include "src/command/settings.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace app_lib::setup {

inline constexpr std::string_view kMainStore = ".pictova.dat";
inline constexpr std::string_view kMainDevStore = ".pictova-dev.dat";
inline constexpr std::string_view kSettingsStore = ".settings.pictova.dat";
inline constexpr std::string_view kGenerationStore = ".generation.pictova.dat";
inline constexpr std::string_view kEnhancedPromptsStore = ".enhanced-prompts.pictova.dat";
inline constexpr std::string_view kArtworksStore = ".artworks.pictova.dat";
// Added to the name of an unreadable main store kept beside the new one.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// In the order set-up opens them.
inline constexpr std::array<std::string_view, 6> kAllStores = {kMainStore,       kMainDevStore,
                                                               kSettingsStore,   kGenerationStore,
                                                               kEnhancedPromptsStore, kArtworksStore};

inline constexpr std::string_view kInstallationIdKey = "installation_id";
inline constexpr std::string_view kLoginResponseKey = "login_response";
inline constexpr std::string_view kBuildTimestampKey = "buildTimestamp";
inline constexpr std::string_view kApiHostKey = "api_host";

// ".pictova-dev.dat" for development, ".pictova.dat" for production or none.
std::string_view main_store_name(std::optional<command::Environment> environment);

// The main store of the current environment; throws shell::StoreError.
std::shared_ptr<shell::Store> open_main_store(const shell::AppHandle& app);

// Throws shell::StoreError.
std::shared_ptr<shell::Store> open_settings_store(const shell::AppHandle& app);

// Opens the six stores and reloads each from its file; a reload failure is
// logged ("Cannot setup ..."), an open failure thrown. A main store's file
// that holds no JSON object is moved to its name + kUnreadableSuffix.
void setup_store(const shell::AppHandle& app);

}  // namespace app_lib::setup
