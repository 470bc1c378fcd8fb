#include "platform/runtime/task.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/detail/core.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace shell_testing;
using shell::Answer;
using shell::Caller;

// A handler with one synchronous and one asynchronous command, as an
// application's dispatch would have them.
shell::InvokeHandler test_handler(std::thread::id* sync_thread = nullptr) {
    return [sync_thread](shell::Invocation&& call) {
        const std::string& name = call.command();
        if (name == "greet") {
            if (sync_thread) *sync_thread = std::this_thread::get_id();
            shell::Args args(call);
            call.resolve(shell::json_string("Hello, " + args.string("name") + "!"));
            return true;
        }
        if (name == "add_later") {
            runtime::spawn([call = std::move(call)]() mutable {
                try {
                    shell::Args args(call);
                    call.resolve(std::to_string(args.i64("a") + args.i64("b")));
                } catch (const shell::ArgumentError& e) {
                    call.reject_text(e.what());
                }
            });
            return true;
        }
        if (name == "fail") throw base::Error("it failed");
        if (name == "reject_record") {
            call.reject(R"({"code":1004,"message":"no"})");
            return true;
        }
        if (name == "forget") {
            runtime::spawn([call = std::move(call)] {});
            return true;
        }
        return false;
    };
}

struct Started {
    DataDir dir;
    shell::App app;
    shell::AppHandle handle;
    explicit Started(shell::Builder builder = {}, shell::Context ctx = test_context())
        : app(build(std::move(builder), std::move(ctx))), handle(app.handle()) {
        app.start();
    }
    static shell::App build(shell::Builder builder, shell::Context ctx) {
        builder.invoke_handler(test_handler());
        return builder.build(std::move(ctx), headless());
    }
    Answer invoke(std::string_view cmd, std::string_view payload = "{}", Caller caller = {}) {
        return handle.invoke(caller, cmd, payload);
    }
};

shell::LogSettings quiet_log() {
    shell::LogSettings s;
    s.outputs = {};
    return s;
}

TEST(Builder, KeepsOnePluginPerIdentifierWithTheLatestAtTheEnd) {
    shell::Builder b;
    b.plugin(shell::opener_plugin()).plugin(shell::clipboard_plugin()).plugin(shell::fs_plugin());
    b.plugin(shell::oauth_plugin()).plugin(shell::os_plugin()).plugin(shell::deep_link_plugin());
    b.plugin(shell::store_plugin()).plugin(shell::haptics_plugin()).plugin(shell::log_plugin(quiet_log()));
    b.plugin(shell::store_plugin());
    const std::vector<std::string> expected = {"opener", "clipboard-manager", "fs",  "oauth", "os",
                                               "deep-link", "haptics",       "log", "store"};
    EXPECT_EQ(b.plugin_identifiers(), expected);
    DataDir dir;
    auto app = b.build(test_context(), headless());
    EXPECT_EQ(app.handle().plugin_identifiers(), expected);
}

TEST(Commands, AnswersResolveAndErrorsReject) {
    Started s;
    struct Case {
        std::string command, payload;
        bool ok;
        std::string json;
    };
    const Case cases[] = {
        {"greet", R"({"name":"Ada","extra":1})", true, R"("Hello, Ada!")"},
        {"greet", "{}", false, R"("invalid args `name` for command `greet`: command greet missing required key name")"},
        {"add_later", R"({"a":2,"b":40})", true, "42"},
        {"add_later", R"({"a":"2","b":40})", false,
         R"("invalid args `a` for command `add_later`: invalid type: string \"2\", expected i64")"},
        {"fail", "{}", false, R"("it failed")"},
        {"reject_record", "{}", false, R"({"code":1004,"message":"no"})"},
        {"forget", "{}", false, R"("command forget ended without an answer")"},
        {"Greet", "{}", false, R"("command Greet not found")"},
        {"plugin:nothing", "{}", false, R"("command plugin:nothing not found")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        Answer a = s.invoke(c.command, c.payload);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.json, c.json);
    }
}

TEST(Commands, BytesPayloadsReachTheHandler) {
    Started s;
    Answer a = s.handle.invoke_bytes({}, "greet", std::string("\x00\xff", 2));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload")");
}

TEST(Commands, SynchronousCommandsRunOnTheDeliveringThread) {
    DataDir dir;
    std::thread::id seen;
    shell::Builder b;
    b.invoke_handler(test_handler(&seen));
    auto app = b.build(test_context(), headless());
    app.start();
    EXPECT_TRUE(app.handle().invoke({}, "greet", R"({"name":"x"})").ok);
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(Commands, RemotePagesCannotInvokeApplicationCommands) {
    Started s;
    Answer a = s.invoke("greet", R"({"name":"x"})", {.window_label = "main", .url = "https://evil.example/page"});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("command greet not allowed from https://evil.example")");
}

TEST(Setup, RunsAfterTheConfiguredWindowsExist) {
    DataDir dir;
    bool saw_main = false;
    shell::Builder b;
    b.setup([&](shell::AppHandle& app) { saw_main = app.window("main").has_value(); });
    auto app = b.build(test_context(), headless());
    app.start();
    EXPECT_TRUE(saw_main);
    EXPECT_EQ(app.handle().window("main")->url(), "app://localhost/index.html");
}

TEST(Setup, FailureNamesTheHook) {
    DataDir dir;
    shell::Builder b;
    b.setup([](shell::AppHandle&) { throw base::Error("no stores"); });
    auto app = b.build(test_context(), headless());
    try {
        app.start();
        FAIL() << "setup did not fail";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "error encountered during setup hook: no stores");
    }
    EXPECT_TRUE(app.handle().window("main").has_value());  // created before the hook
}

TEST(Setup, FailingRunAnswers101) {
    DataDir dir;
    shell::Builder b;
    b.setup([](shell::AppHandle&) { throw base::Error("no stores"); });
    auto app = b.build(test_context(), headless());
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.run(), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to setup app: error encountered during setup hook: no stores\n");
}

TEST(Events, AreRecordedAndBadOnesReported) {
    Started s;
    pv_testing::LogCapture log;
    EXPECT_FALSE(s.handle.emit("generation_status_changed", R"({"status":"idle"})"));
    EXPECT_FALSE(s.handle.emit_to("main", "deep-link://new-url", R"(["pvtest://open/x-1"])"));
    auto bad_name = s.handle.emit("has space", "1");
    auto bad_payload = s.handle.emit("ok", "{not json");
    ASSERT_TRUE(bad_name && bad_payload);
    EXPECT_TRUE(log.contains(*bad_name));
    EXPECT_TRUE(log.contains(*bad_payload));
    auto events = s.handle.recorded_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "");
    EXPECT_EQ(events[0].event, "generation_status_changed");
    EXPECT_EQ(events[0].payload, R"({"status":"idle"})");
    EXPECT_EQ(events[1].target, "main");
    EXPECT_EQ(events[1].event, "deep-link://new-url");
}

TEST(Events, PageCanListenAndEmitWhenGranted) {
    Started s;
    Answer id = s.invoke("plugin:event|listen", R"({"event":"tick"})");
    ASSERT_TRUE(id.ok);
    EXPECT_TRUE(s.handle.core()->find_window("main")->listens("tick"));
    EXPECT_TRUE(s.invoke("plugin:event|unlisten", R"({"event":"tick","eventId":)" + id.json + "}").ok);
    EXPECT_FALSE(s.handle.core()->find_window("main")->listens("tick"));
    EXPECT_TRUE(s.invoke("plugin:event|emit", R"({"event":"from_page","payload":{"a":1}})").ok);
    ASSERT_EQ(s.handle.recorded_events().size(), 1u);
    EXPECT_EQ(s.handle.recorded_events()[0].payload, R"({"a":1})");
}

TEST(Acl, GrantsFollowWindowLabelOriginAndScope) {
    std::vector<std::string> opened;
    shell::Builder b;
    b.plugin(shell::clipboard_plugin()).plugin(shell::store_plugin()).plugin(shell::haptics_plugin());
    shell::OpenerSettings opener;
    opener.launch = [&](const std::string& uri) { opened.push_back(uri); };
    b.plugin(shell::opener_plugin(opener));
    Started s(std::move(b));
    ASSERT_NO_THROW(s.handle.window_builder("oauth_window", "index.html").build());
    ASSERT_NO_THROW(s.handle.window_builder("other", "index.html").build());
    const std::string remote = "https://accounts.example/login";
    struct Case {
        Caller caller;
        std::string command, payload;
        std::string refusal;  // empty: allowed
    };
    const Case cases[] = {
        {{"main", ""}, "plugin:clipboard-manager|write_text", R"({"text":"hi"})", ""},
        {{"oauth_window", ""}, "plugin:clipboard-manager|write_text", R"({"text":"hi"})", ""},
        {{"other", ""}, "plugin:clipboard-manager|write_text", R"({"text":"hi"})",
         "clipboard-manager.write_text not allowed by ACL"},
        {{"oauth_window", remote}, "plugin:clipboard-manager|write_text", R"({"text":"hi"})",
         "clipboard-manager.write_text not allowed by ACL"},
        {{"main", ""}, "plugin:clipboard-manager|read_text", "{}", "clipboard-manager.read_text not allowed by ACL"},
        {{"main", ""}, "plugin:haptics|selection_feedback", "{}", ""},
        {{"main", ""}, "plugin:haptics|vibrate", "{}", "haptics.vibrate not allowed by ACL"},
        {{"main", ""}, "plugin:opener|open_url", R"({"url":"mailto:someone@example.com"})", ""},
        {{"main", ""}, "plugin:opener|open_url", R"({"url":"https://example.com/x"})", ""},
        {{"main", ""}, "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})",
         "Not allowed to open url file:///etc/passwd"},
        {{"main", ""}, "plugin:app|version", "{}", ""},
        {{"main", ""}, "plugin:os|hostname", "{}", "os.hostname not allowed by ACL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller.window_label + " " + c.command + " " + c.payload);
        Answer a = s.invoke(c.command, c.payload, c.caller);
        if (c.refusal.empty()) {
            EXPECT_TRUE(a.ok) << a.json;
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.json, shell::json_string(c.refusal));
        }
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"mailto:someone@example.com", "https://example.com/x"}));
    EXPECT_EQ(s.handle.clipboard().read_text(), "hi");
    EXPECT_EQ(s.invoke("plugin:app|version").json, R"("1.2.3")");
}

TEST(Windows, LabelsAreUniqueAndClosingTheLastEndsTheLoop) {
    Started s;
    EXPECT_THROW(s.handle.window_builder("main", "index.html").build(), base::Error);
    try {
        s.handle.window_builder("main", "https://example.com/").build();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "a window with label `main` already exists");
    }
    EXPECT_THROW(s.handle.window_builder("bad label", "index.html").build(), base::Error);
    EXPECT_THROW(s.handle.window_builder("js", "javascript:alert(1)").build(), base::Error);
    auto w = s.handle.window_builder("oauth_window", "https://example.com/auth")
                 .title("Sign in")
                 .inner_size(800, 600)
                 .build();
    EXPECT_EQ(w.url(), "https://example.com/auth");
    EXPECT_EQ(w.title(), "Sign in");
    EXPECT_EQ(w.inner_size(), std::make_pair(800, 600));
    w.close();
    EXPECT_FALSE(s.handle.window("oauth_window"));
    auto loop = runtime::spawn([&] { return s.app.run(); });
    s.handle.window("main")->close();
    EXPECT_EQ(loop.join(), 0);
}

TEST(Folders, FollowTheOverrideAndTheIdentifier) {
    Started s;
    EXPECT_EQ(s.handle.app_data_dir(), s.dir.path());
    EXPECT_EQ(s.handle.app_log_dir(), s.dir.path() / "logs");
    ::unsetenv("PV_SHELL_DATA_DIR");
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(s.handle.app_data_dir(), std::filesystem::path("/tmp/xdg-data/ai.pictova.ShellTest"));
    ::unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(s.handle.app_data_dir(), std::filesystem::path(home) / ".local/share/ai.pictova.ShellTest");
    }
}

}  // namespace
