#pragma once
// The frame of the end-to-end scenarios: the built program in its real
// window under a virtual display, driven through WebKitWebDriver, talking to
// the fake TLS backend through its own backend client. Each scenario starts
// the program once with a fresh data folder and HOME.
//
//     TEST_F(EndToEnd, Something) {
//         start();                                   // or start(true)
//         run({{See, "main h1", "Welcome"}, {Click, "[data-testid=song-card]"}, {Shot, "song"}});
//     }
//
// Helpers that fail a scenario are called through ASSERT_NO_FATAL_FAILURE
// (the E2E_START and E2E_RUN macros), so that the scenario ends with them.
//
// Run: ctest --test-dir build -R EndToEnd; the screenshots are in
// build/front/e2e-screens. Without Xvfb or WebKitWebDriver every scenario
// is skipped with the reason.
//
// Every wait is on a condition (an element shown, a text present) with a
// generous deadline; nothing sleeps for a fixed time.

#include "tools/fake_backend/fake_backend.hpp"
#include "tools/testing/testing.hpp"
#include "tools/webdriver/webdriver.hpp"
#include "tools/webdriver/xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The backend's answers every scenario starts with (the fake backend's table text).
extern const char* const kBaseTable;
// The stored login of a signed-in start (user 42, "Maya Putri").
extern const char* const kStoredLogin;
inline constexpr const char* kToken = "e2e-access-token-42";

enum Action {
    See,      // an element `css` shows `text` (its visible text contains it)
    Gone,     // no element `css` shows `text` (or none matches, when `text` is empty)
    Click,    // a real click on the first visible element `css` showing `text`
    Type,     // puts `text` into the `nth` input `css` as typing would
    Go,       // moves the page's router to `text` (a path)
    Shot,     // saves the window as `text`.png
};

struct Step {
    Action action;
    std::string css;
    std::string text;
    int nth = 0;
};

class EndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the program, with the stored login of user 42 when `signed_in`,
    // and waits until the page has rendered its routes.
    void start(bool signed_in = false);
    // Runs the steps in order; the first that fails ends the scenario with
    // its number and what the page showed.
    void run(const std::vector<Step>& steps);

    // Single steps, each answering whether it held.
    bool see(const std::string& css, const std::string& text,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool gone(const std::string& css, const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool click(const std::string& css, const std::string& text = "");
    bool type(const std::string& css, const std::string& text, int nth = 0);
    void go(const std::string& path);
    void shot(const std::string& name);

    // A command through the page's own bridge: "ok <json>" or "error <json>".
    std::string invoke(const std::string& command, const std::string& args_json = "{}");
    // Runs `script` (a function body) in the page; its result as JSON text.
    std::string script(const std::string& body);
    // The page's current path and query.
    std::string path();
    // Where the page is and what it shows, for failure messages.
    std::string page_state();
    // The requests the backend saw and the end of the program's log.
    std::string backend_and_log() const;

    // The requests the backend saw for `method` `path`, in order.
    std::vector<fake_backend::RecordedRequest> requests(const std::string& method, const std::string& path) const;
    // Waits until the backend has seen at least `count` such requests.
    bool wait_requests(const std::string& method, const std::string& path, std::size_t count = 1);

    std::filesystem::path data_dir() const { return dir_ / "data"; }
    webdriver::Environment app_env() const;
    // Added to the program's environment by a scenario before it starts.
    webdriver::Environment extra_env_;

    pv_testing::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
    fake_backend::FakeBackend backend_;
    std::unique_ptr<webdriver::Driver> driver_;
    std::optional<webdriver::Session> session_;
    std::string last_error_;  // why the last look or click failed

    enum class Showing { Yes, No, Unknown };
    // Whether an element of kFindShowing's arguments is shown.
    Showing showing(const std::string& args);

    static webdriver::Xvfb* display_;
    static std::string* skip_reason_;
};

}  // namespace e2e

#define E2E_START(...)                                  \
    do {                                                \
        ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__));    \
        if (IsSkipped()) return;                        \
    } while (0)
#define E2E_RUN(...) ASSERT_NO_FATAL_FAILURE(run(__VA_ARGS__))
