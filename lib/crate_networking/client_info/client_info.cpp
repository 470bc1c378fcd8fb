#include "lib/crate_networking/client_info/client_info.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Enum<ClientApp>& json_description(const ClientApp*) {
    static const json::Enum<ClientApp> e("ClientApp", {
        {ClientApp::Coinvale, {"Coinvale"}},
        {ClientApp::Quillmark, {"Quillmark"}},
        {ClientApp::Pictova, {"Pictova"}},
        {ClientApp::Tunelark, {"Tunelark"}},
        {ClientApp::Zq7, {"Zq7"}},
    });
    return e;
}

const json::Record<ClientRegistration>& json_description(const ClientRegistration*) {
    static const json::Record<ClientRegistration> r("ClientRegistration", {
        json::field("uuid", &ClientRegistration::uuid),
        json::field("app", &ClientRegistration::app),
        json::field("os_name", &ClientRegistration::os_name),
        json::field("os_version", &ClientRegistration::os_version),
        json::field("app_version", &ClientRegistration::app_version),
        json::field("app_identifier", &ClientRegistration::app_identifier),
        json::field("deploy_key", &ClientRegistration::deploy_key),
    });
    return r;
}

const json::Record<ClientInfo>& json_description(const ClientInfo*) {
    static const json::Record<ClientInfo> r("ClientInfo", {
        json::field("id", &ClientInfo::id),
        json::field("uuid", &ClientInfo::uuid),
        json::field("app", &ClientInfo::app),
        json::field("os_name", &ClientInfo::os_name),
        json::field("os_version", &ClientInfo::os_version),
        json::field("app_version", &ClientInfo::app_version),
        json::field("app_identifier", &ClientInfo::app_identifier),
        json::field("created_at", &ClientInfo::created_at),
        json::field("updated_at", &ClientInfo::updated_at),
    });
    return r;
}

std::string serialize_client_registration(const ClientRegistration& registration) {
    return json::write(json::kind<ClientRegistration>(), registration);
}

}  // namespace crate_networking
