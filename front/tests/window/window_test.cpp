// The page in the shell's real window under a virtual display, driven through
// WebKitWebDriver, with the commands answered from canned records. Each
// scenario leaves a screenshot in the build folder ("front-screens").

#include "tools/testing/testing.hpp"
#include "tools/webdriver/webdriver.hpp"
#include "tools/webdriver/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const char* kAnswers = R"({
  "get_environment": "production",
  "is_debug": false,
  "get_build_number": null,
  "get_generation_status": {"status": "idle", "prompt": null, "song_provider_id": null, "image_url": null,
                            "error": null, "started_at": null},
  "get_local_artworks": {"artworks": [], "updated_at": null},
  "content_carousel": {"song_providers": [
    {"id": 3, "name": "Blue Monday", "provider_type": "spotify", "artworks": []},
    {"id": 4, "name": "Dreams", "provider_type": "youtube", "artworks": []}]},
  "content_recently_voted": {"song_providers": []},
  "content_top_voted": {"song_providers": []},
  "content_my_votes": {"song_providers": []},
  "content_song_bridge_detail": {"song_provider": {"id": 3, "name": "Blue Monday", "provider_type": "spotify",
                                                   "artworks": []},
                                 "votes": [{"id": 1, "user_id": 7, "vote_type": "up"}]}
})";

const char* kLogin = R"({"login_response": {"access_token": "tok-1", "user": {"id": 42, "name": "Maya",
  "username": "mayap", "glimmet_balance": 1250}}})";

class FrontWindowTest : public testing::Test {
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
        fs::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        fs::create_directories(dir_ / "data");
        pv_testing::write_text(dir_ / "answers.json", kAnswers);
    }
    webdriver::Environment env() const {
        auto env = display_->env();
        env.emplace_back("PV_SHELL_DATA_DIR", (dir_ / "data").string());
        env.emplace_back("XDG_RUNTIME_DIR", (dir_ / "run").string());
        env.emplace_back("PV_FRONT_ANSWERS", (dir_ / "answers.json").string());
        return env;
    }
    void keep_screenshot(webdriver::Session& session, const std::string& name) {
        // Pictures load on their own time; the shot waits for those in view.
        pv_testing::eventually([&] {
            return session.execute("return Array.from(document.images).every(function (i) {"
                                   "  var r = i.getBoundingClientRect();"
                                   "  return i.complete || r.top > innerHeight || r.bottom < 0; });") == "true";
        });
        const std::string png = session.screenshot();
        EXPECT_GT(webdriver::decode_png(png).colour_count(), 2u) << name << ": the screenshot is blank";
        fs::create_directories(FRONT_SCREENS_DIR);
        pv_testing::write_text(fs::path(FRONT_SCREENS_DIR) / (name + ".png"), png);
    }

    // What the page shows, for a failure message.
    static std::string page_state(webdriver::Session& session) {
        return session.execute(
            "var m = document.querySelector('main'); return location.href + ' ' + "
            "Array.from(document.querySelectorAll('[data-testid=song-card]')).map(function (e) { return e.textContent; }).join('|') + ' ' + "
            "(m ? m.getAttribute('data-state') + ': ' + m.innerText.slice(0, 300) : document.body.innerHTML.slice(0, 300));");
    }

    pv_testing::TempDir temp_;
    fs::path dir_ = temp_.path();
    static webdriver::Xvfb* display_;
    static std::string* skip_reason_;
};

webdriver::Xvfb* FrontWindowTest::display_ = nullptr;
std::string* FrontWindowTest::skip_reason_ = nullptr;

TEST_F(FrontWindowTest, ColdStartSignedOutShowsTheHomeScreen) {
    std::string why;
    auto driver = webdriver::Driver::start(env(), &why);
    ASSERT_TRUE(driver) << why;
    auto session = driver->session(FRONT_WINDOW_APP, {"--automation"});
    ASSERT_TRUE(session.wait_for_text("main h1", "My Imagenation 🎨", std::chrono::seconds(20))) << page_state(session);
    EXPECT_TRUE(session.wait_for_text("[data-testid=balance-chip]", "0 Gm"));
    EXPECT_TRUE(session.try_find("[data-testid=tab-login]").has_value());
    keep_screenshot(session, "window-home-signed-out");
    session.close();
}

TEST_F(FrontWindowTest, StoredLoginSignsInAndASongOpens) {
    pv_testing::write_text(dir_ / "data" / ".pictova.dat", kLogin);
    std::string why;
    auto driver = webdriver::Driver::start(env(), &why);
    ASSERT_TRUE(driver) << why;
    auto session = driver->session(FRONT_WINDOW_APP, {"--automation"});
    ASSERT_TRUE(session.wait_for_text("main h1", "Welcome", std::chrono::seconds(20))) << page_state(session);
    EXPECT_TRUE(session.wait_for_text("[data-testid=balance-chip]", "1,250 gm"));
    // WebDriver's element text skips the clamped card names, so the page is asked.
    ASSERT_TRUE(pv_testing::eventually([&] {
        return session.execute("var e = document.querySelector('[data-testid=song-card] .song-card-name');"
                               "return e ? e.textContent : null;") == "\"Blue Monday\"";
    })) << page_state(session);
    session.click(session.find("[data-testid=song-card]"));
    EXPECT_TRUE(session.wait_for_text(".song-screen h1", "Blue Monday"));
    EXPECT_EQ(session.execute("return document.querySelector('[data-testid=imagine]').disabled;"), "true");
    keep_screenshot(session, "window-song");
    session.close();
}

}  // namespace
