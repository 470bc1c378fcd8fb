// The set-up chain: start timestamp, stores, folders, installation id and
// the registration of this installation with the backend.

#include "lib/client/setup.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "src/command/settings.hpp"
#include "src/network/backend.hpp"
#include "src/settings/settings.hpp"
#include "src/setup/setup.hpp"
#include "src/setup/stores.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace app_lib::setup {

namespace {

constexpr std::string_view kLogTarget = "app_lib::setup::setup_client";

crate_networking::ApiError registration_client_error() {
    return network::coded_error(crate_networking::ApiErrorCode::RegistrationClientError);
}

// The stored installation id, or a new one saved at once. A stored value that
// is not a string is replaced, so that no installation keeps an empty id.
std::string settle_installation_id(shell::Store& store) {
    if (auto stored = store.get(kInstallationIdKey)) {
        json::Value value = json::parse(*stored);
        if (value.is_string()) {
            PV_INFO("Found existing installation ID");
            return value.as_string();
        }
        PV_WARN("Stored installation ID is not a string; replacing it");
    }
    std::string id = new_installation_id();
    PV_INFO("Generated new installation ID: {}", id);
    store.set(kInstallationIdKey, shell::json_string(id));
    try {
        store.save();
    } catch (const shell::StoreError& e) {
        PV_ERROR("Failed to persist store: {}", e.debug());
        throw registration_client_error();
    }
    PV_INFO("Installation ID saved successfully.");
    return id;
}

}  // namespace

std::string new_installation_id() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            base::panicf("the system's random source failed: {}", std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

void setup_build_timestamp(const shell::AppHandle& app) {
    constexpr std::string_view kTimestampTarget = "app_lib::setup::setup_build_timestamp";
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%S", &utc);
    PV_LOG(logging::Level::Debug, kTimestampTarget, "BUILD_TIMESTAMP: {}", text);
    try {
        // Reaches the file through the automatic save.
        open_settings_store(app)->set(kBuildTimestampKey, shell::json_string(text));
    } catch (const shell::StoreError& e) {
        PV_LOG(logging::Level::Error, kTimestampTarget, "Failed to get settings: {}", e.what());
    }
}

void setup_client(shell::AppHandle& app) {
    setup_build_timestamp(app);
    setup_store(app);
    setup_application_filesystem(app);

    const auto environment = command::current_environment(app);
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(main_store_name(environment));
    } catch (const shell::StoreError& e) {
        PV_ERROR("Failed to load store: {}", e.debug());
        throw registration_client_error();
    }
    const std::string installation_id = settle_installation_id(*store);

    const shell::OsInfo os = shell::os_info();
    PV_INFO("Type: {}", os.platform);
    PV_INFO("Version: {}", os.version);

    crate_networking::ClientRegistration registration;
    registration.uuid = installation_id;
    registration.app = crate_networking::ClientApp::Pictova;
    registration.os_name = os.platform;
    registration.os_version = os.version;
    registration.app_version = app.context().version;
    registration.app_identifier = app.context().identifier;
    registration.deploy_key = settings::current()->deploy_key;
    PV_INFO("Registering client: os={}, version={}, app_version={}, app_identifier={}, uuid={}",
            registration.os_name, registration.os_version, registration.app_version, registration.app_identifier,
            registration.uuid);

    // Sent to the production host whatever the environment; nobody waits for
    // the answer, and a failure leaves only its log lines.
    auto backend = network::backend_settings();
    runtime::spawn([backend = std::move(backend), registration = std::move(registration)] {
        try {
            quillmark_client::register_client(backend, registration);
        } catch (const crate_networking::ApiError&) {
        }
    });
}

}  // namespace app_lib::setup
