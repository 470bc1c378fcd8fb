// The program's real window under a virtual display, driven through
// WebKitWebDriver: the first window shows the embedded page, whose calls
// reach the command table. The screenshot stays in the build folder
// ("app-screens/main-window.png").

#include "tools/testing/testing.hpp"
#include "tools/webdriver/webdriver.hpp"
#include "tools/webdriver/xvfb.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(MainWindow, ShowsTheEmbeddedPage) {
    std::string why;
    auto display = webdriver::Xvfb::start(&why);
    if (!display) GTEST_SKIP() << "no virtual display: " << why;
    pv_testing::TempDir dir;
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "data");
    auto env = display->env();
    env.emplace_back("PV_SHELL_DATA_DIR", (dir / "data").string());
    env.emplace_back("XDG_RUNTIME_DIR", (dir / "run").string());
    env.emplace_back("PICTOVA_API_HOST", "127.0.0.1:9");
    auto driver = webdriver::Driver::start(env, &why);
    ASSERT_TRUE(driver) << why;
    auto session = driver->session(PICTOVA_BINARY, {"--automation"});

    EXPECT_EQ(session.title(), "Pictova");
    ASSERT_TRUE(pv_testing::eventually(
        [&] { return session.execute("return document.querySelector('#root').children.length > 0;") == "true"; },
        std::chrono::seconds(20)));
    // The page's own bridge reaches the command table.
    EXPECT_EQ(session.execute_async("var done = arguments[arguments.length - 1];"
                                    "window.__SHELL__.invoke('get_environment', {}).then(done, function (e) { done('error: ' + e); });"),
              "\"production\"");
    EXPECT_EQ(session.execute_async("var done = arguments[arguments.length - 1];"
                                    "window.__SHELL__.invoke('chat_get_history', {}).then(done, function (e) { done('error: ' + e); });"),
              "[]");
    EXPECT_EQ(session.execute_async("var done = arguments[arguments.length - 1];"
                                    "window.__SHELL__.window.title().then(done, function (e) { done('error: ' + e); });"),
              "\"Pictova AI\"");
    // Asked to open maximized (the virtual display has no window manager to show it).
    EXPECT_EQ(session.execute_async("var done = arguments[arguments.length - 1];"
                                    "window.__SHELL__.window.isMaximized().then(done, function (e) { done('error: ' + e); });"),
              "true");

    // Pictures load on their own time; the shot waits for those in view.
    pv_testing::eventually([&] {
        return session.execute("return Array.from(document.images).every(function (i) {"
                               "  var r = i.getBoundingClientRect();"
                               "  return i.complete || r.top > innerHeight || r.bottom < 0; });") == "true";
    });
    const std::string png = session.screenshot();
    EXPECT_GT(webdriver::decode_png(png).colour_count(), 2u) << "the screenshot is blank";
    fs::create_directories(APP_SCREENS_DIR);
    pv_testing::write_text(fs::path(APP_SCREENS_DIR) / "main-window.png", png);
    session.close();
}

}  // namespace
