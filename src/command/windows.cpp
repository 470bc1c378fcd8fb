// Windows opened at run time: the lyrics editor and windows on any address
// (the OAuth sign-in window "oauth_window" among them).

#include "platform/log/log.hpp"
#include "src/command/groups.hpp"
#include "src/network/url.hpp"
#include "src/settings/settings.hpp"

#include <fmt/format.h>

namespace app_lib::command {

namespace {

constexpr std::string_view kLogTarget = "app_lib::command::windows";

Reply open_lyrics_editor(Call& call) {
    // The path is joined as given; one that does not begin with "/" runs
    // into the port and is refused as an address.
    const std::string url = settings::current()->lyrics_editor_url + call.args.string("path");
    try {
        network::parse_url(url);
        call.app.window_builder("lyrics_editor", url).build();
    } catch (const std::exception& e) {
        return Reply::error_text(fmt::format("Failed to create lyrics editor window: {}", e.what()));
    }
    return Reply::null();
}

Reply open_new_window(Call& call) {
    const std::string id = call.args.string("id");
    const std::string url = call.args.string("url");
    const std::string title = call.args.string("title");
    PV_INFO("Opening new window: id={}, url={}, title={}", id, url, title);
    try {
        network::parse_url(url);
    } catch (const network::UrlError& e) {
        std::string message = fmt::format("Failed to parse URL '{}': {}", url, e.what());
        PV_ERROR("{}", message);
        return Reply::error_text(message);
    }
    try {
        call.app.window_builder(id, url).title(title).inner_size(800, 600).build();
    } catch (const std::exception& e) {
        std::string message = fmt::format("Failed to create window '{}': {}", id, e.what());
        PV_ERROR("{}", message);
        return Reply::error_text(message);
    }
    PV_INFO("Successfully created window: {}", id);
    return Reply::null();
}

}  // namespace

void register_window_commands(CommandTable& table) {
    table.implement("open_lyrics_editor", open_lyrics_editor);
    table.implement("open_new_window", open_new_window);
}

}  // namespace app_lib::command
