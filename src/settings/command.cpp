#include "src/settings/command.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/network/backend.hpp"
#include "src/setup/stores.hpp"

namespace app_lib::settings {

namespace {
constexpr std::string_view kLogTarget = "app_lib::settings::command";

command::Reply unknown_error() {
    return command::Reply::error(network::coded_error(crate_networking::ApiErrorCode::Unknown).to_json());
}

}  // namespace

command::Reply settings_get_installation_id(command::Call& call) {
    std::shared_ptr<shell::Store> store;
    try {
        store = setup::open_main_store(call.app);
    } catch (const shell::StoreError& e) {
        PV_ERROR("Failed to load store: {}", e.debug());
        return unknown_error();
    }
    auto stored = store->get(setup::kInstallationIdKey);
    if (!stored) return unknown_error();
    PV_INFO("Found existing installation ID");
    json::Value value = json::parse(*stored);
    return command::Reply::text(value.is_string() ? value.as_string() : std::string());
}

}  // namespace app_lib::settings
