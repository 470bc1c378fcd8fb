// The built program, headless, in processes of its own: the single-instance
// hand-over of a second launch, log output and a failing start.

#include "tools/testing/testing.hpp"
#include "tools/webdriver/process.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "tmp");
    }
    std::unique_ptr<webdriver::Process> launch(const std::string& name, std::vector<std::string> args) {
        webdriver::Process::Options o;
        o.argv = {PICTOVA_BINARY, "--headless"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"PV_SHELL_DATA_DIR", (dir_ / "data").string()},
                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                 {"TMPDIR", (dir_ / "tmp").string()},
                 {"PICTOVA_API_HOST", "127.0.0.1:9"},
                 {"XDG_DATA_HOME", (dir_ / "share").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
        o.unset_env = {"HF_HOME", "HUGGINGFACE_HUB_CACHE", "DISPLAY", "WAYLAND_DISPLAY"};
        o.stdout_file = dir_ / (name + ".out");
        o.stderr_file = dir_ / (name + ".err");
        return std::make_unique<webdriver::Process>(std::move(o));
    }
    pv_testing::TempDir temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(Program, RegistersItsDesktopEntryForTheLinkScheme) {
    auto p = launch("register", {"--register-desktop-entry"});
    ASSERT_EQ(p->wait_for(std::chrono::seconds(60)), 0) << p->output();
    const fs::path entry = dir_ / "share" / "applications" / "ai.quillmark.Pictova.desktop";
    EXPECT_THAT(p->output(), HasSubstr(entry.string()));
    const std::string text = pv_testing::read_text(entry);
    EXPECT_THAT(text, HasSubstr("Exec=" + fs::canonical(PICTOVA_BINARY).string() + " %u\n"));
    EXPECT_THAT(text, HasSubstr("MimeType=x-scheme-handler/pictova;\n"));
    // The install step starts no application.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "logs"));
}

TEST_F(Program, ASecondLaunchHandsItsLinkToTheFirstAndEnds) {
    auto first = launch("first", {});
    ASSERT_TRUE(pv_testing::eventually([&] { return first->output().find("Installation ID saved successfully.") !=
                                                    std::string::npos; },
                                       std::chrono::seconds(30)))
        << first->output();
    // Each record reaches standard output twice and the log file once.
    const std::string out = first->output();
    EXPECT_EQ(count(out, "Generated new installation ID: "), 2u) << out;
    EXPECT_THAT(out, HasSubstr("[DEBUG][app_lib] Setting up the application"));
    EXPECT_EQ(count(pv_testing::read_text(dir_ / "data" / "logs" / "Pictova AI.log"), "Generated new installation ID: "),
              1u);

    auto second = launch("second", {"pictova://open/some-song-title-42"});
    EXPECT_EQ(second->wait_for(std::chrono::seconds(30)), 0);
    EXPECT_THAT(second->output(), Not(HasSubstr("installation ID"))) << "the second launch ran the set-up chain";
    const std::string line = std::string("A new app instance was opened with [\"") + PICTOVA_BINARY +
                             "\", \"--headless\", \"pictova://open/some-song-title-42\"] and the deep link event "
                             "was already triggered";
    EXPECT_TRUE(pv_testing::eventually([&] { return first->output().find(line) != std::string::npos; }))
        << first->output();
    first->terminate();
}

TEST_F(Program, AFailingStartEndsWithStatus101) {
    pv_testing::write_text(dir_ / "data" / "models", "a file where the model folder belongs");
    auto p = launch("failing", {});
    EXPECT_EQ(p->wait_for(std::chrono::seconds(30)), 101);
    EXPECT_THAT(pv_testing::read_text(dir_ / "failing.err"),
                HasSubstr("Failed to setup app: error encountered during setup hook: "));
}

}  // namespace
