#pragma once
// Client registration at start-up: the request body that announces this
// installation and the backend's record of the registered client.

#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>

namespace crate_networking {

// The maker's client applications: "Coinvale", "Quillmark", "Pictova",
// "Tunelark", "Zq7". This application is Pictova.
enum class ClientApp { Coinvale, Quillmark, Pictova, Tunelark, Zq7 };

struct ClientRegistration {
    std::string uuid;
    ClientApp app = ClientApp::Pictova;
    std::string os_name;
    std::string os_version;
    std::string app_version;
    std::string app_identifier;
    // A setting of the build; never logged.
    std::string deploy_key;
};

// The backend's record; it has no deploy key.
struct ClientInfo {
    std::int32_t id = 0;
    std::string uuid;
    ClientApp app = ClientApp::Pictova;
    std::string os_name;
    std::string os_version;
    std::string app_version;
    std::string app_identifier;
    std::string created_at;
    std::string updated_at;
};

const json::Enum<ClientApp>& json_description(const ClientApp*);
const json::Record<ClientRegistration>& json_description(const ClientRegistration*);
const json::Record<ClientInfo>& json_description(const ClientInfo*);

// The request body: the seven members in order, compact.
std::string serialize_client_registration(const ClientRegistration& registration);

}  // namespace crate_networking
