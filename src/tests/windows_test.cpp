#include "src/tests/fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app_testing;
using testing::HasSubstr;
using testing::StartsWith;

TEST(OpenNewWindow, OpensOnAnAbsoluteAddressOnce) {
    Sandbox box;
    StartedApp t;
    const char* payload = R"({"id":"oauth_window","url":"https://example.com/signin?x=1","title":"Sign in"})";
    pv_testing::LogCapture log;
    auto opened = t.invoke("open_new_window", payload);
    EXPECT_TRUE(opened.ok) << opened.json;
    EXPECT_EQ(opened.json, "null");
    auto window = t.handle.window("oauth_window");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->title(), "Sign in");
    EXPECT_EQ(window->inner_size(), std::make_pair(800, 600));
    EXPECT_TRUE(log.contains("Opening new window: id=oauth_window, url=https://example.com/signin?x=1, title=Sign in"));
    EXPECT_TRUE(log.contains("Successfully created window: oauth_window"));

    auto again = t.invoke("open_new_window", payload);
    EXPECT_FALSE(again.ok);
    EXPECT_THAT(again.json, StartsWith(R"("Failed to create window 'oauth_window': )"));
    bool logged = false;
    for (const auto& e : log.entries())
        logged |= e.level == logging::Level::Error && e.target == "app_lib::command::windows" &&
                  e.message.starts_with("Failed to create window 'oauth_window': ");
    EXPECT_TRUE(logged) << log.text();
}

TEST(OpenNewWindow, ARelativeAddressOpensNothing) {
    Sandbox box;
    StartedApp t;
    pv_testing::LogCapture log;
    auto answer = t.invoke("open_new_window", R"({"id":"w1","url":"/signin","title":"t"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("Failed to parse URL '/signin': relative URL without a base")");
    EXPECT_FALSE(t.handle.window("w1").has_value());
    EXPECT_TRUE(log.contains("Failed to parse URL '/signin': relative URL without a base"));
}

TEST(OpenLyricsEditor, OpensTheEditorServerOnThePath) {
    Sandbox box;
    StartedApp t;
    pv_testing::LogCapture log;
    auto answer = t.invoke("open_lyrics_editor", R"({"path":"/songs/42"})");
    EXPECT_TRUE(answer.ok) << answer.json;
    auto window = t.handle.window("lyrics_editor");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->url(), "http://localhost:3002/songs/42");
    auto again = t.invoke("open_lyrics_editor", R"({"path":"/songs/42"})");
    EXPECT_FALSE(again.ok);
    EXPECT_THAT(again.json, StartsWith(R"("Failed to create lyrics editor window: )"));
    window->close();
    ASSERT_TRUE(pv_testing::eventually([&] { return !t.handle.window("lyrics_editor").has_value(); }));
    auto joined = t.invoke("open_lyrics_editor", R"({"path":"songs"})");
    EXPECT_EQ(joined.json, R"("Failed to create lyrics editor window: invalid port number")");
    EXPECT_FALSE(t.handle.window("lyrics_editor").has_value());
    for (const auto& e : log.entries()) EXPECT_FALSE(e.target.starts_with("app_lib::command")) << e.message;
}

// Commands and plugin operations answer the application's own pages only,
// and plugin operations only in the granted windows.
TEST(Access, RemotePagesReachNothing) {
    Sandbox box;
    StartedApp t;
    ASSERT_TRUE(t.invoke("open_new_window", R"({"id":"oauth_window","url":"https://example.com/","title":"t"})").ok);
    const shell::Caller remote{"oauth_window", "https://example.com/signin"};
    for (const char* command : {"get_environment", "start_server", "open_new_window", "account_login"}) {
        auto answer = t.invoke(command, "{}", remote);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.json, std::string("\"command ") + command + " not allowed from https://example.com\"");
    }
    auto plugin = t.invoke("plugin:clipboard-manager|write_text", R"({"text":"x"})", remote);
    EXPECT_FALSE(plugin.ok);
    EXPECT_THAT(plugin.json, HasSubstr("not allowed by ACL"));
}

TEST(Access, GrantsFollowTheCapability) {
    Sandbox box;
    StartedApp t;
    ASSERT_TRUE(t.invoke("open_new_window", R"({"id":"other","url":"https://example.com/","title":"t"})").ok);
    const shell::Caller main{"main", "app://localhost/index.html"};
    const shell::Caller oauth{"oauth_window", "app://localhost/index.html"};
    const shell::Caller other{"other", "app://localhost/index.html"};
    struct Case {
        shell::Caller caller;
        const char* command;
        const char* payload;
        bool allowed;
    };
    const Case cases[] = {
        {main, "plugin:clipboard-manager|write_text", R"({"text":"hello"})", true},
        {oauth, "plugin:clipboard-manager|write_text", R"({"text":"hello"})", true},
        {other, "plugin:clipboard-manager|write_text", R"({"text":"hello"})", false},
        {main, "plugin:clipboard-manager|read_text", "{}", false},
        {main, "plugin:os|platform", "{}", true},
        {main, "plugin:os|hostname", "{}", false},
        {main, "plugin:store|get", R"({"path":".pictova.dat","key":"installation_id"})", true},
        {main, "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", false},
        {main, "plugin:opener|open_path", R"({"path":"/etc/passwd"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller.window_label + " " + c.command);
        auto answer = t.invoke(c.command, c.payload, c.caller);
        if (c.allowed) {
            EXPECT_TRUE(answer.ok) << answer.json;
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_THAT(answer.json, HasSubstr("ot allowed"));
        }
    }
    // The application's commands answer every window of its own pages.
    EXPECT_TRUE(t.invoke("get_environment", "{}", other).ok);
}

}  // namespace
