#include "platform/log/log.hpp"
#include "src/setup/stores.hpp"

#include <filesystem>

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

// An unreadable main store is about to be replaced, and with it the saved
// login: its file moves aside first (one copy, replaced the next time).
void keep_unreadable(const shell::Store& store) {
    const std::filesystem::path kept = store.path().string() + std::string(kUnreadableSuffix);
    std::error_code ec;
    std::filesystem::rename(store.path(), kept, ec);
    if (ec)
        PV_ERROR("Cannot keep the unreadable {} aside: {}", store.path().string(), ec.message());
    else
        PV_WARN("The unreadable {} was kept as {}", store.path().string(), kept.string());
}

void setup_store(const shell::AppHandle& app) {
    for (std::string_view name : kAllStores) {
        auto store = app.store(name);
        try {
            store->reload();
            PV_INFO("{} is ready.", name);
        } catch (const shell::StoreError& e) {
            PV_ERROR("Cannot setup {}. Error: {}", name, e.debug());
            const bool unreadable =
                e.kind() == shell::StoreError::Kind::Json || e.kind() == shell::StoreError::Kind::NotAnObject;
            if (unreadable && (name == kMainStore || name == kMainDevStore)) keep_unreadable(*store);
        }
    }
}

}  // namespace app_lib::setup
