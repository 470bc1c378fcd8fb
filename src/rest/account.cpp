#include "src/rest/account.hpp"

#include "lib/crate_networking/account/requests.hpp"
#include "lib/crate_networking/account/user.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/network/backend.hpp"
#include "src/setup/stores.hpp"

namespace app_lib::rest::account {

namespace {

constexpr std::string_view kLogTarget = "app_lib::rest::account";

using crate_networking::ApiError;
using crate_networking::ApiErrorCode;
using crate_networking::LoginResponse;

std::string stored_login(const LoginResponse& r) {
    return json::write(json::Value(json::Object{
        {"code", r.code},
        {"message", r.message},
        {"access_token", r.access_token ? json::Value(*r.access_token) : json::Value()},
        {"user", crate_networking::user_value(r.user)},
    }));
}

}  // namespace

LoginResponse login_and_store_session(const shell::AppHandle& app, std::string_view username,
                                      std::string_view password) {
    LoginResponse response =
        crate_networking::account::request_login(network::backend_settings(), username, password);
    std::shared_ptr<shell::Store> store;
    try {
        store = setup::open_main_store(app);
    } catch (const shell::StoreError& e) {
        // The backend accepted the login: the page keeps its session for
        // this run even though it cannot be kept for the next.
        PV_ERROR("Failed to load store: {}", e.debug());
        return response;
    }
    const std::optional<std::string> previous = store->get(setup::kLoginResponseKey);
    store->set(setup::kLoginResponseKey, stored_login(response));
    try {
        store->save();
    } catch (const shell::StoreError& e) {
        PV_ERROR("Failed to save store: {}", e.debug());
        // Back to what the file holds, so that no later automatic save keeps
        // a session the page was told had failed.
        if (previous)
            store->set(setup::kLoginResponseKey, *previous);
        else
            store->remove(setup::kLoginResponseKey);
        throw ApiError(ApiErrorCode::Unknown, "Failed to save the session.");
    }
    PV_INFO("Store saved successfully.");
    return response;
}

void logout_and_clear_session(const shell::AppHandle& app, std::string_view access_token) {
    try {
        crate_networking::network::send_request(network::backend_settings(),
                                                crate_networking::account::logout(access_token));
        PV_INFO("Logged out");
    } catch (const ApiError& e) {
        PV_ERROR("Failed to logout: {}", e.what());
    }
    clear_stored_login(app);
}

void clear_stored_login(const shell::AppHandle& app) {
    std::shared_ptr<shell::Store> store;
    try {
        store = setup::open_main_store(app);
    } catch (const shell::StoreError& e) {
        PV_ERROR("Failed to load store: {}", e.debug());
        return;
    }
    if (!store->remove(setup::kLoginResponseKey)) return;
    try {
        store->save();
    } catch (const shell::StoreError& e) {
        // The automatic save tries again.
        PV_ERROR("Failed to save store: {}", e.debug());
    }
}

}  // namespace app_lib::rest::account
