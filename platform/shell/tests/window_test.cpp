// The real window under a virtual display: the test page from the asset
// table, a command's answer and a native event on the page, a screenshot of
// the window; the same driven through WebKitWebDriver; and a second launch
// handing its deep link to the first.

#include "tools/testing/testing.hpp"
#include "tools/webdriver/webdriver.hpp"
#include "tools/webdriver/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using webdriver::Process;

constexpr std::uint32_t kProbeColour = 0xff8800;  // #probe in the test page

// A 1x1 PNG.
std::string one_pixel_png() {
    const std::string hex =
        "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c63f8cfc0f01f00"
        "050001ff89993d1d0000000049454e44ae426082";
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class WindowTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        display_ = webdriver::Xvfb::start(&why).release();
        if (!display_) skip_reason_ = new std::string("no virtual display: " + why);
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (!display_) GTEST_SKIP() << *skip_reason_;
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
    }
    fs::path runtime_dir() const { return dir_ / "run"; }
    webdriver::Environment env() const {
        auto env = display_->env();
        env.emplace_back("PV_SHELL_DATA_DIR", (dir_ / "data").string());
        env.emplace_back("XDG_RUNTIME_DIR", runtime_dir().string());
        return env;
    }
    Process launch(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), SHELL_TEST_APP);
        return Process({.argv = args, .env = env(), .unset_env = {"WAYLAND_DISPLAY"},
                        .stdout_file = dir_ / (name + ".out"), .stderr_file = dir_ / (name + ".err"), .keep_fds = {}});
    }

    pv_testing::TempDir temp_;
    fs::path dir_ = temp_.path();
    static webdriver::Xvfb* display_;
    static std::string* skip_reason_;
};

webdriver::Xvfb* WindowTest::display_ = nullptr;
std::string* WindowTest::skip_reason_ = nullptr;

void expect_page_pixels(const webdriver::Picture& shot) {
    EXPECT_GT(shot.colour_count(), 2u) << "the screenshot is blank";
    EXPECT_EQ(shot.pixel(40, 40), kProbeColour);
    EXPECT_EQ(shot.pixel(300, 180), kProbeColour);
    EXPECT_NE(shot.pixel(400, 100), kProbeColour);  // right of the probe block
}

TEST_F(WindowTest, PageShowsAnswerAndEventAndTheScreenShowsThePage) {
    const fs::path png = dir_ / "shot.png";
    Process app = launch({"--screenshot=" + png.string()}, "app");
    auto status = app.wait_for(std::chrono::seconds(90));
    ASSERT_TRUE(status) << "the application did not finish; output:\n" << app.output();
    EXPECT_EQ(*status, 0) << pv_testing::read_text(dir_ / "app.err");
    const std::string out = app.output();
    EXPECT_NE(out.find("page_ready answer=Hello, page! error={\"code\":1004,\"message\":\"it failed on purpose\"}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("event_shown 7\n"), std::string::npos) << out;
    ASSERT_NE(out.find("captured\n"), std::string::npos) << out;
    auto shot = webdriver::decode_png(pv_testing::read_text(png));
    EXPECT_EQ(shot.width, 640);
    EXPECT_EQ(shot.height, 480);
    expect_page_pixels(shot);
}

TEST_F(WindowTest, WebDriverClicksAButtonAndReadsTheResult) {
    std::string why;
    auto driver = webdriver::Driver::start(env(), &why);
    ASSERT_TRUE(driver) << why;
    auto session = driver->session(SHELL_TEST_APP, {"--automation"});
    EXPECT_EQ(session.url(), "app://localhost/index.html");
    ASSERT_TRUE(session.wait_for_text("#answer", "Hello, page!"));
    ASSERT_TRUE(session.wait_for_text("#event", "7"));
    session.click(session.find("#greet"));
    EXPECT_TRUE(session.wait_for_text("#answer", "Hello, button!"));
    EXPECT_EQ(session.execute("return typeof window.__SHELL__.invoke;"), "\"function\"");
    // The page's own storage works on the application's origin.
    EXPECT_EQ(session.execute("localStorage.setItem('k', 'v'); return localStorage.getItem('k');"), "\"v\"");
    // The served content security policy holds: an inline script does not run.
    EXPECT_EQ(session.execute("var s = document.createElement('script'); s.textContent = 'window.inline = 1;';"
                              "document.body.appendChild(s); return window.inline === undefined;"),
              "true");
    expect_page_pixels(webdriver::decode_png(session.screenshot()));
    const std::string async_call = "var done = arguments[arguments.length - 1];"
                                   "%s.then(function (v) { done(v); }, function (e) { done('refused: ' + e); });";
    auto page_call = [&](const std::string& what) {
        std::string script = async_call;
        script.replace(script.find("%s"), 2, what);
        return session.execute_async(script);
    };
    EXPECT_EQ(page_call("window.__SHELL__.window.title()"), "\"Shell Test\"");
    EXPECT_EQ(page_call("window.__SHELL__.window.innerSize()"), R"({"height":480,"width":640})");
    EXPECT_EQ(page_call("window.__SHELL__.invoke('clipboard_roundtrip', {text: 'copied path'})"), "\"copied path\"");
    EXPECT_EQ(page_call("window.__SHELL__.invoke('clipboard_kinds', {})"), "\"bold image\"");

    // A message nested far past the reader's budget is refused to the page,
    // and the program answers the next call.
    const std::string deep = session.execute_async(
        "var done = arguments[arguments.length - 1]; var n = 100000;"
        "var m = '{\"cmd\":\"greet\",\"payload\":{\"name\":' + '['.repeat(n) + ']'.repeat(n) + '}}';"
        "window.webkit.messageHandlers.shell.postMessage(m).then(function (v) { done('answered: ' + v); },"
        "function (e) { done('refused: ' + (e && e.message !== undefined ? e.message : e)); });");
    EXPECT_EQ(deep.rfind("\"refused: malformed bridge message: recursion limit exceeded", 0), 0u) << deep;
    EXPECT_EQ(page_call("window.__SHELL__.invoke('greet', {name: 'again'})"), "\"Hello, again!\"");

    // A link meant for a new window goes to the system's handler, not the web view.
    session.click(session.find("#external"));
    EXPECT_TRUE(pv_testing::eventually(
        [&] { return driver->output().find("opened https://example.com/x\n") != std::string::npos; }))
        << driver->output();
    EXPECT_EQ(page_call("Promise.resolve(location.href)"), "\"app://localhost/index.html\"");

    // A second launch hands its deep link to this instance's page and ends.
    Process second = launch({"pvtest://open/some-song-42"}, "second");
    auto status = second.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(session.wait_for_text("#link", "pvtest://open/some-song-42"));

    // The local-file protocol shows the application's page a picture in the
    // scope, and refuses the same picture to a page of another origin.
    const auto picture = dir_ / "data" / "pictures" / "dot.png";
    pv_testing::write_text(picture, one_pixel_png());
    const std::string show_picture =
        "var done = arguments[arguments.length - 1]; var img = new Image();"
        "img.onload = function () { done('shown'); }; img.onerror = function () { done('refused'); };"
        "img.src = 'asset://localhost/' + encodeURIComponent('" + picture.string() + "') + '?' + Math.random();";
    EXPECT_EQ(session.execute_async(show_picture), "\"shown\"");

    // A page of another origin in the same window reaches neither commands nor events.
    session.navigate("about:blank");
    EXPECT_EQ(session.execute_async(show_picture), "\"refused\"");
    const std::string call = "var done = arguments[arguments.length - 1];"
                             "window.__SHELL__.%s.then(function (v) { done('ok: ' + v); },"
                             "function (e) { done('refused: ' + e); });";
    auto run = [&](const std::string& what) {
        std::string script = call;
        script.replace(script.find("%s"), 2, what);
        return session.execute_async(script);
    };
    EXPECT_EQ(run("invoke('greet', {name: 'remote'})"), "\"refused: command greet not allowed from about:blank\"");
    EXPECT_EQ(run("event.listen('tick', function () {})"), "\"refused: event.listen not allowed by ACL\"");
    session.close();
}

TEST_F(WindowTest, HeadlessSecondLaunchForwardsItsArguments) {
    Process first = launch({"--headless"}, "first");
    ASSERT_TRUE(pv_testing::eventually([&] { return first.output().find("ready\n") != std::string::npos; },
                                       std::chrono::seconds(20)));
    Process second = launch({"--headless", "pvtest://open/x-1"}, "second");
    auto status = second.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(second.output(), "");  // its set-up never ran
    const std::string expected =
        "second_instance [\"" + std::string(SHELL_TEST_APP) + "\",\"--headless\",\"pvtest://open/x-1\"]\n";
    EXPECT_TRUE(pv_testing::eventually([&] { return first.output().find(expected) != std::string::npos; }))
        << first.output();
}

}  // namespace
