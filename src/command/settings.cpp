// The environment and settings commands: set_environment, get_environment,
// get_build_number, get_build_timestamp, is_debug, settings_delete_local_cache.

#include "src/command/settings.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/command/groups.hpp"
#include "src/network/backend.hpp"
#include "src/settings/command.hpp"
#include "src/settings/settings.hpp"
#include "src/setup/stores.hpp"

#include <filesystem>

namespace app_lib::command {

namespace {

using crate_networking::network::environment_name;

constexpr std::string_view kLogTarget = "app_lib::command::settings";
constexpr std::string_view kEnvironmentDidChange = "environment_did_change";

// The answer of set_environment and the error of get_build_timestamp.
struct SettingsResponse {
    std::int16_t status = 0;
    std::string message;
};

const json::Record<SettingsResponse>& json_description(const SettingsResponse*) {
    static const json::Record<SettingsResponse> r("SettingsResponse", {
        json::field("status", &SettingsResponse::status),
        json::field("message", &SettingsResponse::message),
    });
    return r;
}

std::string settings_response(std::int16_t status, std::string message) {
    return json::write(json::kind<SettingsResponse>(), SettingsResponse{status, std::move(message)});
}

Reply set_environment(Call& call) {
    const std::string name = call.args.one_of("environment", {"development", "production"});
    const Environment environment = name == "development" ? Environment::Development : Environment::Production;
    PV_DEBUG("set_environment: {}", name);
    const std::string host =
        environment == Environment::Development ? std::string(crate_networking::network::kDevelopmentHost) : settings::current()->api_host;
    PV_DEBUG("Will set API host to: {}", host);
    std::shared_ptr<shell::Store> store;
    try {
        store = setup::open_settings_store(call.app);
    } catch (const shell::StoreError& e) {
        return Reply::error(settings_response(101, e.what()));
    }
    store->set(setup::kApiHostKey, shell::json_string(host));
    if (auto failure = call.app.emit(kEnvironmentDidChange, shell::json_string(name))) {
        PV_WARN("Failed to emit ENVIRONMENT_DID_CHANGE_EVENT: {}", *failure);
        return Reply::error(settings_response(100, *failure));
    }
    return Reply::value(settings_response(200, "Environment changed to " + name + "."));
}

Reply read_build_timestamp(Call& call) {
    PV_DEBUG("Getting build timestamp.");
    std::shared_ptr<shell::Store> store;
    try {
        store = setup::open_settings_store(call.app);
    } catch (const shell::StoreError& e) {
        return Reply::error(settings_response(102, e.what()));
    }
    auto stored = store->get(setup::kBuildTimestampKey);
    if (!stored) {
        PV_WARN("Failed to get BUILD_TIMESTAMP.");
        return Reply::error(settings_response(102, "Failed to get BUILD_TIMESTAMP."));
    }
    try {
        return Reply::text(json::from_value<std::string>(json::parse(*stored)));
    } catch (const json::Error& e) {
        return Reply::error(settings_response(102, e.message()));
    }
}

Reply delete_local_cache(Call& call) {
    std::filesystem::path data_dir;
    try {
        data_dir = call.app.app_data_dir();
    } catch (const std::exception& e) {
        PV_ERROR("Failed to get app data dir: {}", e.what());
        return Reply::null();
    }
    const auto images = data_dir / "images";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(images, ec))) {
        PV_DEBUG("Audio file directory does not exist: {}", images.string());
        return Reply::null();
    }
    // remove_all takes a link away without following it.
    std::filesystem::remove_all(images, ec);
    if (ec)
        PV_WARN("Failed to remove audio file directory: {}", ec.message());
    else
        PV_DEBUG("Removed audio file directory: {}", images.string());
    return Reply::null();
}

}  // namespace

std::optional<Environment> current_environment(const shell::AppHandle&) {
    const std::string host = network::get_api_host();
    if (host == settings::current()->api_host) {
        PV_DEBUG("Current environment: {}", environment_name(Environment::Production));
        return Environment::Production;
    }
    PV_WARN("Unknown api host!!!");
    return std::nullopt;
}

void register_settings_commands(CommandTable& table) {
    table.implement("set_environment", set_environment);
    table.implement("get_environment", [](Call& call) {
        auto environment = current_environment(call.app);
        return environment ? Reply::text(environment_name(*environment)) : Reply::null();
    });
    // This build carries no build number.
    table.implement("get_build_number", [](Call&) { return Reply::null(); });
    table.implement("get_build_timestamp", read_build_timestamp);
    table.implement("is_debug", [](Call&) { return Reply::boolean(false); });
    table.implement("settings_get_installation_id", settings::settings_get_installation_id);
    table.implement("settings_delete_local_cache", delete_local_cache);
}

}  // namespace app_lib::command
