#include "platform/shell/detail/store_plugin.hpp"
#include "platform/shell/oauth.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace {

using namespace shell_testing;

TEST(OsInfo, DescribesThisLinuxMachine) {
    auto info = shell::os_info();
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.family, "unix");
    EXPECT_FALSE(info.arch.empty());
    ASSERT_FALSE(info.version.empty());
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(info.version[0])));
    EXPECT_EQ(info.version.find_first_not_of("0123456789."), std::string::npos);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(shell::os_info().locale, "de-DE");
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(shell::os_info().locale, "");
    ::unsetenv("LC_ALL");
}

TEST(DeepLink, TakesLinksOfItsSchemesFromTheLaunch) {
    DataDir dir;
    shell::Builder b;
    b.plugin(shell::deep_link_plugin());
    auto app = b.build(test_context(), headless({"prog", "--flag", "pvtest://open/song-42"}));
    app.start();
    auto* links = app.handle().deep_link();
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(links->schemes(), std::vector<std::string>{"pvtest"});
    EXPECT_TRUE(links->is_deep_link("pvtest://open/x"));
    EXPECT_TRUE(links->is_deep_link("PVTEST:x"));
    EXPECT_FALSE(links->is_deep_link("pvtest:"));
    EXPECT_FALSE(links->is_deep_link("https://x"));
    EXPECT_FALSE(links->is_deep_link("/path/pvtest://x"));
    EXPECT_EQ(app.handle().invoke({}, "plugin:deep-link|get_current").json, R"(["pvtest://open/song-42"])");
    links->set_current({"pvtest://other"});
    EXPECT_EQ(app.handle().invoke({}, "plugin:deep-link|get_current").json, R"(["pvtest://other"])");
    EXPECT_EQ(shell::Builder().build(test_context(), headless()).handle().deep_link(), nullptr);
}

TEST(DeepLink, DesktopEntryRegistersTheSchemes) {
    pv_testing::TempDir apps;
    auto ctx = test_context();
    auto file = shell::register_deep_link_schemes(ctx, "/opt/shell test/bin", apps.path().string());
    std::string text = pv_testing::read_text(file);
    EXPECT_EQ(file, (apps.path() / "ai.pictova.ShellTest.desktop").string());
    EXPECT_NE(text.find("MimeType=x-scheme-handler/pvtest;\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/shell test/bin\" %u\n"), std::string::npos);
}

TEST(SingleInstance, ALaterLaunchHandsOverItsArguments) {
    DataDir dir;
    pv_testing::TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    std::promise<std::pair<std::vector<std::string>, std::string>> got;
    shell::Builder b;
    b.setup([&](shell::AppHandle& app) {
        app.add_plugin(shell::single_instance_plugin([&](shell::AppHandle&, std::vector<std::string> args,
                                                         std::string cwd) { got.set_value({args, cwd}); }));
    });
    {
        auto app = b.build(test_context(), headless());
        app.start();
        auto socket = shell::detail::single_instance_socket("ai.pictova.ShellTest");
        EXPECT_EQ(socket.parent_path(), runtime_dir.path());
        EXPECT_TRUE(shell::detail::forward_to_running_instance(socket, {"prog", "pvtest://open/a-7"}, "/work"));
        auto future = got.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto [args, cwd] = future.get();
        EXPECT_EQ(args, (std::vector<std::string>{"prog", "pvtest://open/a-7"}));
        EXPECT_EQ(cwd, "/work");
    }
    // Once the first instance is gone nobody takes the arguments.
    EXPECT_FALSE(shell::detail::forward_to_running_instance(
        shell::detail::single_instance_socket("ai.pictova.ShellTest"), {"prog"}, "/"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A tiny HTTP exchange with a loopback listener; empty when nothing listens.
std::string http(int port, const std::string& request) {
    return pv_testing::loopback_exchange(port, request).value_or("");
}

std::string post_url(int port, const std::string& url, const std::string& origin) {
    const std::string origin_line = origin.empty() ? "" : "Origin: " + origin + "\r\n";
    return http(port, fmt::format("POST /__shell_oauth_redirect HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}",
                                  origin_line, url.size(), url));
}

TEST(Oauth, ServesThePageThenHandsOverTheFullAddress) {
    std::promise<std::string> got;
    int port = shell::oauth::start({}, {.response_html = "<html><body><h1>Done!</h1></body></html>", .timeout = {}},
                                   [&](std::string url) { got.set_value(url); });
    std::string page = http(port, "GET /?email=a%40b.c&access_token=t HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(page.find("<h1>Done!</h1><script>fetch("), std::string::npos);
    const std::string own = fmt::format("http://127.0.0.1:{}", port);
    const std::string url = own + "/?email=a%40b.c&access_token=t#frag";
    // Forged hand-overs (another page's, or one without an origin) are refused
    // and the listener waits on for its own page.
    struct Case {
        const char* name;
        std::string body, origin;
    };
    const Case refused[] = {
        {"another site's address", "https://evil.example/?x=1", own},
        {"another site's page", url, "https://evil.example"},
        {"no origin", url, ""},
        {"another port", url, fmt::format("http://127.0.0.1:{}", port + 1)},
        {"the opaque origin", url, "null"},
    };
    for (const Case& c : refused) EXPECT_TRUE(post_url(port, c.body, c.origin).starts_with("HTTP/1.1 403")) << c.name;
    EXPECT_TRUE(post_url(port, url, own).starts_with("HTTP/1.1 200"));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), url);
    // The listener is gone after its one redirect.
    EXPECT_TRUE(pv_testing::eventually([&] { return http(port, "GET / HTTP/1.1\r\n\r\n").empty(); }));
}

TEST(Oauth, FallsBackToTheNextPortAndEndsAfterItsWait) {
    int taken = pv_testing::free_loopback_port();
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(taken));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(blocker, 1);
    int next = pv_testing::free_loopback_port();
    bool called = false;
    int port = shell::oauth::start({taken, next}, {.response_html = "x", .timeout = std::chrono::milliseconds(100)},
                                   [&](std::string) { called = true; });
    EXPECT_EQ(port, next);
    EXPECT_TRUE(pv_testing::eventually([&] { return http(port, "GET / HTTP/1.1\r\n\r\n").empty(); }));
    EXPECT_FALSE(called);
    try {
        shell::oauth::start({taken}, {}, {});
        ADD_FAILURE() << "a taken port was bound";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Address already in use");
    }
    ::close(blocker);
}

TEST(Oauth, CancelStopsAListener) {
    int port = shell::oauth::start({}, {.response_html = "x", .timeout = {}}, {});
    EXPECT_TRUE(shell::oauth::cancel(port));
    EXPECT_FALSE(shell::oauth::cancel(port));
    EXPECT_TRUE(pv_testing::eventually([&] { return http(port, "GET / HTTP/1.1\r\n\r\n").empty(); }));
}

TEST(LogPlugin, PageRecordsKeepTheirLevels) {
    DataDir dir;
    shell::Builder b;
    shell::LogSettings settings;
    settings.level = logging::LevelFilter::Debug;
    settings.outputs = {};
    b.plugin(shell::log_plugin(settings));
    auto app = b.build(test_context(), headless());
    app.start();
    pv_testing::LogCapture log;
    auto h = app.handle();
    EXPECT_TRUE(h.invoke({}, "plugin:log|log", R"({"level":4,"message":"careful","location":"main@app.js:3:5"})").ok);
    EXPECT_TRUE(h.invoke({}, "plugin:log|log", R"({"level":1,"message":"fine detail"})").ok);
    EXPECT_FALSE(h.invoke({}, "plugin:log|log", R"({"level":9,"message":"x"})").ok);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, logging::Level::Warn);
    EXPECT_EQ(entries[0].target, "webview:main@app.js:3:5");
    EXPECT_EQ(entries[0].message, "careful");
    EXPECT_EQ(entries[1].level, logging::Level::Trace);
    EXPECT_EQ(entries[1].target, "webview");
    logging::configure({});
}

// The log folder and file are the user's alone, also when an earlier run
// left them open to others.
TEST(LogPlugin, LogFolderAndFileArePrivate) {
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open" : "fresh");
        DataDir dir;
        const auto logs = dir.path() / "logs";
        const auto file = logs / "shell.log";
        if (left_open) {
            std::filesystem::create_directories(logs);
            pv_testing::write_text(file, "earlier\n");
            ::chmod(logs.c_str(), 0755);
            ::chmod(file.c_str(), 0644);
        }
        shell::Builder b;
        shell::LogSettings settings;
        settings.outputs = {shell::LogOutput::LogDir};
        settings.file_name = "shell.log";
        b.plugin(shell::log_plugin(settings));
        auto app = b.build(test_context(), headless());
        app.start();
        PV_LOG(logging::Level::Error, "shell_test", "written");
        logging::configure({});
        struct stat st {};
        ASSERT_EQ(::stat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(pv_testing::read_text(file).find("written"), std::string::npos);
    }
}

TEST(PagePlugins, AnswerWhatTheyAreGranted) {
    DataDir dir;
    shell::Builder b;
    b.plugin(shell::os_plugin()).plugin(shell::haptics_plugin()).plugin(shell::clipboard_plugin());
    auto app = b.build(test_context(), headless());
    app.start();
    auto h = app.handle();
    EXPECT_EQ(h.invoke({}, "plugin:os|platform").json, R"("linux")");
    EXPECT_EQ(h.invoke({}, "plugin:os|version").json, shell::json_string(shell::os_info().version));
    EXPECT_EQ(h.invoke({}, "plugin:haptics|selection_feedback").json, "null");
    EXPECT_TRUE(h.invoke({}, "plugin:clipboard-manager|write_text", R"({"text":"copied path"})").ok);
    EXPECT_EQ(h.clipboard().read_text(), "copied path");
}

}  // namespace
