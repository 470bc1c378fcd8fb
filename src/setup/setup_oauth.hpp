#pragma once
// The OAuth redirect listener: `start_server` binds 127.0.0.1 on the first
// free port of 8000 to 8008 and waits there for one redirect of the sign-in
// window; the redirect's query becomes the event "oauth_redirect_uri" and the
// window "oauth_window" is closed. A listener that gets no redirect within
// kOauthListenerTimeout closes and frees its port.

#include "platform/shell/app.hpp"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::setup {

inline constexpr std::array<int, 9> kOauthPorts = {8000, 8001, 8002, 8003, 8004, 8005, 8006, 8007, 8008};
inline constexpr std::chrono::milliseconds kOauthListenerTimeout = std::chrono::minutes(10);

// The page the browser gets from the listener.
std::string_view oauth_completion_page();

// Starts a listener on the first of `ports` that can be bound and answers its
// port. Throws base::Error with the system's reason for the last port.
int start_oauth_listener(const shell::AppHandle& app, std::span<const int> ports = kOauthPorts,
                         std::chrono::milliseconds timeout = kOauthListenerTimeout);

// What the listener does with the address the browser was sent to.
void oauth_url_callback(const shell::AppHandle& app, const std::string& url);

}  // namespace app_lib::setup
