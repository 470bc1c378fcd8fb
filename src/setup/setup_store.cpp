#include "platform/log/log.hpp"
#include "src/setup/stores.hpp"

namespace app_lib::setup {

namespace {
constexpr std::string_view kLogTarget = "app_lib::setup::setup_store";
}

std::string_view main_store_name(std::optional<command::Environment> environment) {
    return environment == command::Environment::Development ? kMainDevStore : kMainStore;
}

std::shared_ptr<shell::Store> open_main_store(const shell::AppHandle& app) {
    return app.store(main_store_name(command::current_environment(app)));
}

std::shared_ptr<shell::Store> open_settings_store(const shell::AppHandle& app) { return app.store(kSettingsStore); }

void setup_store(const shell::AppHandle& app) {
    for (std::string_view name : kAllStores) {
        auto store = app.store(name);
        try {
            store->reload();
            PV_INFO("{} is ready.", name);
        } catch (const shell::StoreError& e) {
            PV_ERROR("Cannot setup {}. Error: {}", name, e.debug());
        }
    }
}

}  // namespace app_lib::setup
