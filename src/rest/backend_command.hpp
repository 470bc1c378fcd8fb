#pragma once
// The frame of the backend commands: the request built from the command's
// arguments, the host and client settings of the call, one request, and the
// answer.
//
//     const rest::BackendCommand kCommands[] = {
//         {"account_balance", [](const shell::Args& a) { return account::balance(a.string("accessToken")); }},
//     };
//     rest::implement_backend_commands(table, kCommands);
//
// A row's builder runs first, on arguments the table has already decoded: a
// record argument it reads itself fails with the shell's argument error, and
// a refusal (an ApiError) is answered before the host is looked up or
// anything is sent. The answer is the record's compact JSON text, or the
// ApiError as {"error_code","message"}.

#include "lib/crate_networking/network/backend_request.hpp"
#include "src/command/table.hpp"

#include <span>
#include <string_view>

namespace app_lib::rest {

using RequestBuilder = crate_networking::network::BackendRequest (*)(const shell::Args& args);

struct BackendCommand {
    std::string_view name;
    RequestBuilder build;
};

// Sends the request that `build` makes of `args`, with the backend settings
// of network::backend_settings().
command::Reply backend_reply(const shell::Args& args, RequestBuilder build);

// Gives each command of `commands` its body.
void implement_backend_commands(command::CommandTable& table, std::span<const BackendCommand> commands);

}  // namespace app_lib::rest
