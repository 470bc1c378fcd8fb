#include "src/setup/setup_oauth.hpp"

#include "lib/crate_networking/onboarding/onboarding.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/oauth.hpp"
#include "src/command/groups.hpp"
#include "src/network/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app_lib::setup {

namespace {

constexpr std::string_view kLogTarget = "app_lib::setup::setup_oauth";

constexpr std::string_view kCompletionPage = R"page(
        <html>
            <head>
                <title>Done!</title>
                <style>
                    body {
                        font-family: sans-serif;
                        text-align: center;
                        padding: 50px;
                    }
                    h1 {
                        color: #333;
                    }
                    p {
                        font-size: 20px;
                        color: #666;
                    }
                    a {
                        color: #007BFF;
                        text-decoration: none;
                    }
                    a:hover {
                        text-decoration: underline;
                    }
                </style>
            </head>
            <body>
                <h1>Done!</h1>
                <p>You can close this window. You can <a href='pictova://'>open the app</a>.</p>
                <p>If you are not redirected, <a href="javascript:window.close()">click here</a>.</p>
            </body>
        </html>
        )page";

// A listening socket on 127.0.0.1 at the first port that binds.
int bind_first_free(std::span<const int> ports) {
    std::string reason = "no port to try";
    for (int port : ports) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) base::fail("{}", std::strerror(errno));
        // Ports of earlier listeners may linger in TIME_WAIT; a port another
        // socket listens on still refuses.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) return fd;
        reason = std::strerror(errno);
        ::close(fd);
    }
    throw base::Error(reason);
}

bool is_token(std::string_view name) { return name == "access_token" || name == "refresh_token"; }

}  // namespace

std::string_view oauth_completion_page() { return kCompletionPage; }

int start_oauth_listener(const shell::AppHandle& app, std::span<const int> ports, std::chrono::milliseconds timeout) {
    int fd = bind_first_free(ports);
    shell::oauth::Options options;
    options.response_html = std::string(kCompletionPage);
    options.timeout = timeout;
    // serve() closes the socket itself when its port cannot be read.
    // The listener may outlive the application; it must not keep it alive.
    std::weak_ptr<shell::detail::AppCore> weak = app.core();
    return shell::oauth::serve(fd, std::move(options), [weak](std::string url) {
        if (auto core = weak.lock()) oauth_url_callback(shell::AppHandle(core), url);
    });
}

void oauth_url_callback(const shell::AppHandle& app, const std::string& url) {
    // The query carries the sign-in tokens: it stays out of the log.
    const std::string shown = network::without_query(url);
    PV_DEBUG("Received URL: {}", shown);
    PV_DEBUG("Emitting event with URL: {}", shown);
    network::Url parsed;
    try {
        parsed = network::parse_url(url);
    } catch (const network::UrlError&) {
        return;
    }
    const std::string query = parsed.query.value_or("");
    for (const auto& [name, value] : network::form_pairs(query))
        if (!is_token(name)) PV_DEBUG("{} = {}", name, value);
    crate_networking::OauthRedirect redirect;
    try {
        redirect = crate_networking::oauth_redirect_from_query(query);
    } catch (const json::Error&) {
        return;  // a required field is missing: the sign-in window stays open
    }
    if (auto failure = app.emit("oauth_redirect_uri", crate_networking::serialize_oauth_redirect(redirect))) {
        PV_ERROR("Failed to emit event: {}", *failure);
        return;
    }
    PV_DEBUG("Emitted event.");
    if (auto window = app.window("oauth_window")) window->close();
}

}  // namespace app_lib::setup

namespace app_lib::command {

void register_oauth_commands(CommandTable& table) {
    table.implement("start_server", [](Call& call) {
        return Reply::value(std::to_string(setup::start_oauth_listener(call.app)));
    });
}

}  // namespace app_lib::command
