#include "lib/crate_networking/account/user.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

json::Value user_value(const std::optional<User>& user) {
    return json::to_value(json::kind<std::optional<User>>(), user);
}

}  // namespace crate_networking
