#include "platform/shell/assets.hpp"
#include "src/tests/fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using namespace app_testing;
using testing::HasSubstr;
namespace fs = std::filesystem;

std::string encode(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

TEST(ShellConfiguration, IdentityWindowAndLinks) {
    const shell::Context ctx = app_lib::generated_context();
    EXPECT_EQ(ctx.product_name, "Pictova AI");
    EXPECT_EQ(ctx.version, "1.0.3");
    EXPECT_EQ(ctx.identifier, "ai.quillmark.Pictova");
    EXPECT_EQ(ctx.description, "Pictova Image GenAI");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Pictova AI");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(800, 600));
    EXPECT_TRUE(w.maximized);
    EXPECT_TRUE(w.resizable && w.visible && w.focused && w.decorations);
    EXPECT_FALSE(w.fullscreen || w.center);
    EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"pictova"});
    EXPECT_EQ(ctx.asset_scope, std::vector<std::string>{"$APPDATA/images/**"});
    EXPECT_FALSE(ctx.content_security_policy.empty());
    ASSERT_TRUE(ctx.window_icon.has_value());
    EXPECT_EQ(ctx.window_icon->width, 32);
    EXPECT_EQ(ctx.window_icon->rgba.size(), 4096u);
}

TEST(ShellConfiguration, OneCapabilityForTheMainAndSignInWindows) {
    const shell::Context ctx = app_lib::generated_context();
    ASSERT_EQ(ctx.capabilities.size(), 1u);
    const auto& cap = ctx.capabilities[0];
    EXPECT_EQ(cap.windows, (std::vector<std::string>{"main", "oauth_window"}));
    EXPECT_EQ(cap.permissions.size(), 157u);
    std::set<std::pair<std::string, std::string>> operations;
    std::map<std::string, int> per_service;
    for (const auto& p : cap.permissions)
        if (operations.emplace(p.plugin, p.operation).second) ++per_service[p.plugin];
    EXPECT_EQ(operations.size(), 146u);
    const std::map<std::string, int> expected = {
        {"app", 7},  {"clipboard-manager", 1}, {"deep-link", 1}, {"event", 4}, {"fs", 26},    {"haptics", 4},
        {"image", 5}, {"log", 1},              {"menu", 22},     {"oauth", 2}, {"opener", 2}, {"os", 7},
        {"path", 8}, {"resources", 1},         {"store", 14},    {"tray", 11}, {"webview", 4}, {"window", 26}};
    EXPECT_EQ(per_service, expected);
    // What the page calls at start is granted; reading the clipboard and the host name are not.
    for (auto op : {std::pair<std::string, std::string>{"store", "load"}, {"store", "get"}, {"log", "log"},
                    {"os", "platform"}, {"os", "version"}, {"event", "listen"}, {"deep-link", "get_current"},
                    {"haptics", "selection_feedback"}, {"clipboard-manager", "write_text"}, {"app", "version"}})
        EXPECT_TRUE(operations.count(op)) << op.first << "." << op.second;
    for (auto op : {std::pair<std::string, std::string>{"clipboard-manager", "read_text"}, {"os", "hostname"},
                    {"opener", "open_path"}, {"window", "close"}})
        EXPECT_FALSE(operations.count(op)) << op.first << "." << op.second;
    for (const auto& p : cap.permissions) {
        if (p.plugin == "fs") {
            EXPECT_EQ(p.allow.size(), 10u);
            EXPECT_EQ(p.allow[0], "$APPCONFIG");
        }
        if (p.plugin == "opener" && p.operation == "open_url") {
            EXPECT_FALSE(p.allow.empty());
        }
    }
}

TEST(EmbeddedPage, ServedFromTheAssetTable) {
    Sandbox box;
    TestApp t;
    const shell::AssetTable& table = *app_lib::generated_context().assets;
    const shell::Asset* index = table.find("/index.html");
    ASSERT_NE(index, nullptr);
    for (const shell::Asset& a : table.entries()) {
        SCOPED_TRACE(std::string(a.path));
        auto r = t.handle.fetch("app://localhost" + std::string(a.path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, shell::decompress(a));
        EXPECT_EQ(r.body.size(), a.size);
        EXPECT_EQ(r.content_type, shell::content_type_for(a.path));
    }
    auto page = t.handle.fetch("app://localhost/index.html");
    EXPECT_EQ(page.content_type, "text/html");
    ASSERT_FALSE(page.headers.empty());
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    EXPECT_THAT(page.headers[0].second, HasSubstr("default-src 'self'"));

    pv_testing::LogCapture log;
    for (const char* route : {"/settings/app-info", "/profile?userId=3", "/assets/missing.js"}) {
        auto r = t.handle.fetch(std::string("app://localhost") + route);
        EXPECT_EQ(r.status, 200) << route;
        EXPECT_EQ(r.content_type, "text/html") << route;
        EXPECT_EQ(r.body, shell::decompress(*index)) << route;
    }
    EXPECT_TRUE(log.contains("Asset `/settings/app-info` not found; fallback to /index.html"));
}

// The local-file protocol serves the application's own folders, never the
// store files, the settings file or any other path.
TEST(EmbeddedPage, LocalFilesOnlyFromTheApplicationsFolders) {
    Sandbox box;
    StartedApp t;
    pv_testing::write_text(box.data() / "images" / "image-generation-1.png", "PNG");
    pv_testing::write_text(box.data() / "settings.json", R"({"client_secret":"x"})");
    struct Case {
        fs::path path;
        int status;
    };
    const Case cases[] = {
        {box.data() / "images" / "image-generation-1.png", 200},
        {box.data() / "images" / ".." / ".pictova.dat", 403},
        {box.data() / ".pictova.dat", 403},
        {box.data() / "settings.json", 403},
        {"/etc/passwd", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(t.handle.fetch("asset://localhost/" + encode(c.path.string())).status, c.status);
    }
}

}  // namespace

namespace {

TEST(ShellBuilder, PluginsInTheirOrderWithTheStoreOnceAfterTheLog) {
    const std::vector<std::string> expected = {"opener", "clipboard-manager", "fs",  "oauth", "os",
                                               "deep-link", "haptics",       "log", "store"};
    EXPECT_EQ(app_lib::make_builder().plugin_identifiers(), expected);
}

TEST(ShellBuilder, LogLevelsAndOutputs) {
    const shell::LogSettings s = app_lib::log_settings();
    EXPECT_EQ(s.outputs, (std::vector<shell::LogOutput>{shell::LogOutput::Stdout, shell::LogOutput::LogDir,
                                                         shell::LogOutput::Stdout}));
    logging::Config config;
    config.global = s.level;
    config.targets = s.targets;
    logging::configure(config);
    using logging::Level;
    struct Case {
        Level level;
        const char* target;
        bool written;
    };
    for (const Case& c : {Case{Level::Debug, "app_lib::setup::setup_client", true},
                          Case{Level::Trace, "app_lib::setup::setup_client", false},
                          Case{Level::Trace, "velto_nimbrel_core", false},
                          Case{Level::Info, "tensor", false},
                          Case{Level::Warn, "tensor", true},
                          Case{Level::Info, "tensor::nn::linear", false},
                          Case{Level::Debug, "tokenizers::models", false},
                          Case{Level::Error, "tokenizers", true},
                          Case{Level::Info, "http", false},
                          Case{Level::Debug, "hub", true},
                          Case{Level::Debug, "tensorx", true}})
        EXPECT_EQ(logging::enabled(c.level, c.target), c.written) << c.target;
}

}  // namespace
