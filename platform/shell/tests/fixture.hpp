#pragma once
// A headless application on a temporary data folder, with the test page's
// asset table and a capability for the windows "main" and "oauth_window".

#include "platform/shell/app.hpp"
#include "platform/shell/store.hpp"
#include "shell_test_assets.hpp"
#include "tools/testing/testing.hpp"

#include <cstdlib>

namespace shell_testing {

inline shell::Context test_context() {
    shell::Context ctx;
    ctx.product_name = "Shell Test";
    ctx.version = "1.2.3";
    ctx.identifier = "ai.pictova.ShellTest";
    ctx.assets = &shell_test::assets();
    ctx.windows.push_back({.label = "main", .url = "index.html", .title = "Shell Test"});
    ctx.deep_link_schemes = {"pvtest"};
    ctx.asset_scope = {"$APPDATA/images/**"};
    shell::Capability cap;
    cap.identifier = "default";
    cap.windows = {"main", "oauth_window"};
    for (const char* id : {"core:app:allow-version", "core:event:allow-listen", "core:event:allow-unlisten",
                           "core:event:allow-emit", "clipboard-manager:allow-write-text", "store:allow-load",
                           "store:allow-get", "store:allow-set", "log:allow-log", "os:allow-platform",
                           "os:allow-version", "haptics:allow-selection-feedback", "deep-link:allow-get-current"})
        cap.permissions.push_back(shell::permission(id));
    cap.permissions.push_back(shell::permission("opener:allow-open-url", {"mailto:*", "https://*"}));
    ctx.capabilities.push_back(cap);
    return ctx;
}

// Points the application folders at a fresh temporary folder while it lives.
class DataDir {
public:
    DataDir() { ::setenv("PV_SHELL_DATA_DIR", dir_.path().c_str(), 1); }
    ~DataDir() { ::unsetenv("PV_SHELL_DATA_DIR"); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    pv_testing::TempDir dir_;
};

inline shell::RunOptions headless(std::vector<std::string> args = {"test"}) {
    shell::RunOptions o;
    o.args = std::move(args);
    o.mode = shell::RunMode::Headless;
    return o;
}

}  // namespace shell_testing
