#pragma once
// The application context: everything the shell knows about the application,
// fixed when the program is built and handed over once at start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class AssetTable;

struct WindowConfig {
    std::string label = "main";
    // Relative: a path inside the application's own origin ("index.html").
    // Absolute: any web address ("https://example.com/").
    std::string url = "index.html";
    std::string title;
    int width = 800;   // logical pixels; the size a maximized window restores to
    int height = 600;
    bool maximized = false;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool fullscreen = false;
    bool center = false;
};

// One grant record: an operation of a plugin ("store", "get") or of the core
// services ("app", "event", "window", "path"), with the scope patterns that
// its argument must match ("$APPDATA/**", "https://*"); no patterns, no scope.
struct Permission {
    std::string plugin;
    std::string operation;
    std::vector<std::string> allow;
};

// Builds a grant from its identifier: "store:allow-get" or
// "core:app:allow-version"; the operation's dashes become underscores.
// Throws base::Error for a malformed identifier.
Permission permission(std::string_view identifier, std::vector<std::string> allow = {});

// Which windows may call which operations. Grants apply to the application's
// own pages only: a remote page is granted nothing.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // window labels
    std::vector<Permission> permissions;
};

// A window icon as straight RGBA pixels, row by row.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Served with every page of the application's own origin.
inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data: blob: https:; font-src 'self' data:; connect-src 'self'; "
    "media-src 'self' asset: https:; object-src 'none'; frame-src 'none'; base-uri 'self'";

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the application's folders
    std::string description;

    // The application's own origin is `<local_scheme>://localhost`; local
    // files are served as `<asset_scheme>://localhost/<percent-encoded path>`.
    std::string local_scheme = "app";
    std::string asset_scheme = "asset";

    // Development builds: pages come from this server instead of the table
    // ("http://localhost:1420/"), which then counts as the application's own.
    std::optional<std::string> dev_url;
    const AssetTable* assets = nullptr;

    // Created in order when the event loop starts.
    std::vector<WindowConfig> windows;
    std::vector<Capability> capabilities;

    // Initial scope of the local-file protocol and the file-system plugin:
    // "$APPDATA/images/**" (everything below), "$APPDATA/images/*" (direct
    // children) or a plain path. Variables: $APPCONFIG, $APPDATA,
    // $APPLOCALDATA, $APPCACHE, $APPLOG, $HOME. Patterns that would cover the
    // whole disk are refused when the application is built.
    std::vector<std::string> asset_scope;
    std::string content_security_policy = std::string(kDefaultContentSecurityPolicy);

    // Settings of the deep-link plugin: the desktop URL schemes ("pictova").
    std::vector<std::string> deep_link_schemes;

    std::optional<Icon> window_icon;
};

}  // namespace shell
