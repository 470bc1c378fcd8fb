#pragma once
// Local OAuth redirect listeners on 127.0.0.1. A listener answers the browser
// with the completion page, to which it adds a small script that sends the
// page's full address (query and fragment) back in a second request; it then
// hands that address to the callback, on its own thread, and closes. That
// request counts only with the Origin of the listener's own page
// (http://127.0.0.1:<port> or http://localhost:<port>); others get 403.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::oauth {

struct Options {
    std::string response_html;
    // A listener that gets no redirect in this time closes without a callback.
    std::optional<std::chrono::milliseconds> timeout;
};

using UrlCallback = std::function<void(std::string url)>;

// Serves on an already bound, listening socket (which it takes over) on a new
// detached thread. Throws base::Error when the socket's port cannot be read.
int serve(int listening_socket, Options options, UrlCallback on_url);

// Binds 127.0.0.1 on the first of `ports` that is free (any free port when the
// list is empty) and serves there; answers the port. Throws base::Error with
// the system's reason for the last port tried.
int start(const std::vector<int>& ports, Options options, UrlCallback on_url);

// Stops the listener on `port`; false when none runs there.
bool cancel(int port);

}  // namespace shell::oauth
