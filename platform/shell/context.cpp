#include "platform/shell/context.hpp"

#include "platform/base/error.hpp"

#include <algorithm>

namespace shell {

Permission permission(std::string_view identifier, std::vector<std::string> allow) {
    // "store:allow-get" or "core:app:allow-version".
    std::string_view rest = identifier;
    if (rest.starts_with("core:")) rest.remove_prefix(5);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) base::fail("malformed permission identifier `{}`", identifier);
    std::string_view plugin = rest.substr(0, colon);
    std::string_view op = rest.substr(colon + 1);
    if (!op.starts_with("allow-") || op.size() == 6) base::fail("malformed permission identifier `{}`", identifier);
    op.remove_prefix(6);
    std::string operation(op);
    std::replace(operation.begin(), operation.end(), '-', '_');
    return Permission{std::string(plugin), std::move(operation), std::move(allow)};
}

}  // namespace shell
