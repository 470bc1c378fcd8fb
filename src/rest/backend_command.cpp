#include "src/rest/backend_command.hpp"

#include "src/network/backend.hpp"

namespace app_lib::rest {

command::Reply backend_reply(const shell::Args& args, RequestBuilder build) {
    try {
        const crate_networking::network::BackendRequest request = build(args);
        return command::Reply::value(crate_networking::network::send_request(network::backend_settings(), request));
    } catch (const crate_networking::ApiError& e) {
        return command::Reply::error(e.to_json());
    }
}

void implement_backend_commands(command::CommandTable& table, std::span<const BackendCommand> commands) {
    for (const BackendCommand& c : commands)
        table.implement(c.name, [build = c.build](command::Call& call) { return backend_reply(call.args, build); });
}

}  // namespace app_lib::rest
