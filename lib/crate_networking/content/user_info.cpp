#include "lib/crate_networking/content/user_info.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<UserInfo>& json_description(const UserInfo*) {
    static const json::Record<UserInfo> r("UserInfo", {
        json::field("id", &UserInfo::id),
        json::field("username", &UserInfo::username),
        json::field("name", &UserInfo::name),
        json::field("gravatar_url", &UserInfo::gravatar_url),
    });
    return r;
}

}  // namespace crate_networking
