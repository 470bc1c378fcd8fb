#include "platform/shell/scope.hpp"
#include "src/setup/setup.hpp"
#include "src/setup/stores.hpp"
#include "platform/json/json.hpp"
#include "src/tests/fixture.hpp"
#include "tools/fake_backend/fake_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/runtime/timer.hpp"

namespace {

using namespace app_testing;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string stored_id(const shell::AppHandle& h) {
    auto v = h.store(app_lib::setup::kMainStore)->get("installation_id");
    return v ? *v : std::string();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(SetupChain, FirstStartOfAFreshInstallation) {
    Sandbox box;
    pv_testing::LogCapture log;
    StartedApp t;
    const std::string text = log.text();

    EXPECT_EQ(count(text, "Cannot setup "), 6u) << text;
    for (auto name : app_lib::setup::kAllStores) EXPECT_THAT(text, HasSubstr("Cannot setup " + std::string(name) + ". Error: Io"));

    std::smatch m;
    const std::regex generated("Generated new installation ID: (\\S+)");
    ASSERT_TRUE(std::regex_search(text, m, generated)) << text;
    const std::string id = m[1];
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    EXPECT_THAT(text, HasSubstr("Installation ID saved successfully."));
    // Saved at once: on disk before any automatic save, private to the user.
    const auto main_file = box.data() / ".pictova.dat";
    EXPECT_THAT(pv_testing::read_text(main_file), HasSubstr(id));
    EXPECT_EQ(fs::status(main_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(box.data()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The start time reaches its file through the automatic save.
    EXPECT_TRUE(pv_testing::eventually([&] {
        std::error_code ec;
        return fs::exists(box.data() / ".settings.pictova.dat", ec) &&
               std::regex_search(pv_testing::read_text(box.data() / ".settings.pictova.dat"),
                                 std::regex(R"("buildTimestamp":\s*"\d{12}")"));
    }));

    for (const char* dir : {"models/hub", "images", "images-dev"}) EXPECT_TRUE(fs::is_directory(box.data() / dir)) << dir;
    EXPECT_EQ(std::string(std::getenv("HF_HOME")), (box.data() / "models").string());
    EXPECT_EQ(std::string(std::getenv("HUGGINGFACE_HUB_CACHE")), (box.data() / "models" / "hub").string());
    EXPECT_THAT(text, HasSubstr("HF_HOME set to: " + (box.data() / "models").string()));
    EXPECT_THAT(text, HasSubstr("HUGGINGFACE_HUB_CACHE set to: " + (box.data() / "models" / "hub").string()));
    EXPECT_EQ(count(text, "Images directory created: "), 2u);
    EXPECT_THAT(text, HasSubstr("TMPDIR is writable at: " + box.tmp().string()));
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), box.tmp().string());
    EXPECT_FALSE(fs::exists(box.tmp() / ".pictova_tmp_probe"));

    auto& scope = t.handle.fs_scope();
    pv_testing::write_text(box.data() / "images" / "a.png", "x");
    pv_testing::write_text(box.data() / "models" / "hub" / "b", "x");
    EXPECT_TRUE(scope.is_allowed(box.data() / "images" / "a.png"));
    EXPECT_TRUE(scope.is_allowed(box.data() / "models" / "hub" / "b"));
    EXPECT_TRUE(scope.is_allowed(box.data() / "images-dev"));
    EXPECT_FALSE(scope.is_allowed(main_file));
    EXPECT_THAT(text, HasSubstr("Registering client: os=linux, version="));
    EXPECT_THAT(text, HasSubstr(", app_version=1.0.3, app_identifier=ai.quillmark.Pictova, uuid=" + id));
}

TEST(SetupChain, SecondStartKeepsTheInstallationId) {
    Sandbox box;
    std::string first;
    {
        StartedApp t;
        first = stored_id(t.handle);
    }
    pv_testing::LogCapture log;
    StartedApp t;
    EXPECT_EQ(stored_id(t.handle), first);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Found existing installation ID"));
    EXPECT_THAT(text, Not(HasSubstr("Generated new installation ID")));
    EXPECT_THAT(text, HasSubstr(".pictova.dat is ready."));
    EXPECT_EQ(count(text, "Images directory already exists: "), 2u);
}

TEST(SetupChain, AnInstallationIdThatIsNoStringIsReplaced) {
    Sandbox box;
    for (const char* stored : {R"({"installation_id": 5})", R"({"installation_id": {"id": "x"}})"}) {
        SCOPED_TRACE(stored);
        pv_testing::write_text(box.data() / ".pictova.dat", stored);
        StartedApp t;
        const std::string id = stored_id(t.handle);
        ASSERT_GE(id.size(), 2u);
        EXPECT_TRUE(std::regex_match(id.substr(1, id.size() - 2), kUuid)) << id;
        EXPECT_THAT(pv_testing::read_text(box.data() / ".pictova.dat"), HasSubstr(id));
    }
}

// An unreadable main store is replaced as before, but its file is kept
// beside the new one first: one copy, the latest.
TEST(SetupChain, AnUnreadableMainStoreIsKeptAside) {
    Sandbox box;
    const auto main_file = box.data() / ".pictova.dat";
    const auto kept = box.data() / ".pictova.dat.unreadable";
    const std::string unreadable[] = {R"({"login_response": {"access_token": "t")", "", R"([{"installation_id": "x"}])",
                                      std::string("{\0\0\0", 4)};
    for (const std::string& content : unreadable) {
        SCOPED_TRACE(testing::PrintToString(content));
        pv_testing::write_text(main_file, content);
        pv_testing::LogCapture log;
        StartedApp t;
        EXPECT_EQ(pv_testing::read_text(kept), content);
        EXPECT_THAT(log.text(), HasSubstr("The unreadable " + main_file.string() + " was kept as " + kept.string()));
        EXPECT_THAT(log.text(), HasSubstr("Generated new installation ID"));
        EXPECT_THAT(pv_testing::read_text(main_file), HasSubstr(stored_id(t.handle)));
    }
    // A readable store stays where it is.
    pv_testing::write_text(kept, "old");
    { StartedApp t; }
    EXPECT_EQ(pv_testing::read_text(kept), "old");
}

// The folders that hold the user's images and models are private, also
// when an earlier version left them open.
TEST(SetupChain, ImageAndModelFoldersArePrivate) {
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open" : "fresh");
        Sandbox box;
        const char* folders[] = {"images", "images-dev", "models"};
        if (left_open)
            for (const char* name : folders) {
                fs::create_directories(box.data() / name);
                fs::permissions(box.data() / name, fs::perms(0755), fs::perm_options::replace);
            }
        StartedApp t;
        for (const char* name : folders)
            EXPECT_EQ(fs::status(box.data() / name).permissions() & fs::perms::all, fs::perms::owner_all) << name;
    }
}

TEST(SetupChain, VariablesTheUserSetStay) {
    Sandbox box;
    box.env.set("HF_HOME", "/somewhere/else");
    pv_testing::LogCapture log;
    StartedApp t;
    EXPECT_EQ(std::string(std::getenv("HF_HOME")), "/somewhere/else");
    EXPECT_THAT(log.text(), HasSubstr("HF_HOME already set to: /somewhere/else"));
    EXPECT_EQ(std::string(std::getenv("HUGGINGFACE_HUB_CACHE")), (box.data() / "models" / "hub").string());
}

TEST(SetupChain, AHubVariableThatIsNotUnicodeIsReplaced) {
    Sandbox box;
    box.env.set("HUGGINGFACE_HUB_CACHE", "/tmp/\xff\xfe");
    StartedApp t;
    EXPECT_EQ(std::string(std::getenv("HUGGINGFACE_HUB_CACHE")), (box.data() / "models" / "hub").string());
}

TEST(Stores, ADamagedFileIsLoggedAndReadsEmptyUntilTheNextSave) {
    Sandbox box;
    pv_testing::write_text(box.data() / ".artworks.pictova.dat", "[1, 2");
    pv_testing::LogCapture log;
    StartedApp t;
    EXPECT_TRUE(log.contains("Cannot setup .artworks.pictova.dat. Error: Json"));
    auto artworks = t.handle.store(app_lib::setup::kArtworksStore);
    EXPECT_EQ(artworks->length(), 0u);
    artworks->set("artworks", "[]");
    artworks->save();
    EXPECT_EQ(json::parse(pv_testing::read_text(box.data() / ".artworks.pictova.dat")),
              json::Value::object({{"artworks", json::Value::array()}}));
}

// Every open of a name is the same store, the page's included: a value set
// natively is seen at once, before any save.
TEST(Stores, OneStorePerNameSharedWithThePage) {
    Sandbox box;
    StartedApp t;
    EXPECT_EQ(t.handle.store(app_lib::setup::kSettingsStore), t.handle.store(app_lib::setup::kSettingsStore));
    ASSERT_TRUE(t.invoke("set_environment", R"({"environment":"development"})").ok);
    const shell::Caller page{"main", "app://localhost/index.html"};
    auto loaded = t.invoke("plugin:store|load", R"({"path":".settings.pictova.dat"})", page);
    ASSERT_TRUE(loaded.ok) << loaded.json;
    auto got = t.invoke("plugin:store|get", R"({"path":".settings.pictova.dat","key":"api_host"})", page);
    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, R"(["localhost:3001",true])");
}

TEST(SetupChain, AnUnwritableTemporaryFolderIsReplacedByTheAppsOwn) {
    Sandbox box;
    // Root may write anywhere: a folder that does not exist is unwritable for all.
    const auto gone = box.root() / "gone";
    box.env.set("TMPDIR", gone.string());
    pv_testing::LogCapture log;
    StartedApp t;
    const auto local = box.data() / "tmp";
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), local.string());
    EXPECT_TRUE(fs::is_directory(local));
    EXPECT_THAT(log.text(), HasSubstr("TMPDIR redirected from " + gone.string() + " to " + local.string() +
                                      " (original was not writable)"));
}

TEST(SetupChain, AProbeNamePlantedAsALinkTruncatesNothing) {
    Sandbox box;
    const auto victim = box.root() / "victim.txt";
    pv_testing::write_text(victim, "keep me");
    fs::create_symlink(victim, box.tmp() / ".pictova_tmp_probe");
    StartedApp t;
    EXPECT_EQ(pv_testing::read_text(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.tmp() / ".pictova_tmp_probe")));
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), box.tmp().string());
}

TEST(SetupChain, AFileNamedImagesCountsAsPresent) {
    Sandbox box;
    pv_testing::write_text(box.data() / "images", "not a folder");
    pv_testing::LogCapture log;
    StartedApp t;
    EXPECT_THAT(log.text(), HasSubstr("Images directory already exists: " + (box.data() / "images").string()));
    EXPECT_THAT(log.text(), HasSubstr("fs scope: allowed " + (box.data() / "images").string()));
}

TEST(SetupChain, FailuresEndStartUp) {
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> prepare;
        const char* log;
        const char* error;
    };
    const Case cases[] = {
        {"main store cannot be saved",
         [](const Sandbox& b) { fs::create_directories(b.data() / ".pictova.dat"); }, "Failed to persist store: ",
         "error encountered during setup hook: Error { error_code: RegistrationClientError, message: \"Something "
         "wrong with the registration client app. Try again later.\" }"},
        {"hub folder cannot be made", [](const Sandbox& b) { pv_testing::write_text(b.data() / "models", "x"); },
         "Failed to create model hub cache directory at ", "error encountered during setup hook: "},
        {"no temporary folder at all",
         [](const Sandbox& b) {
             ::setenv("TMPDIR", (b.root() / "gone").c_str(), 1);
             pv_testing::write_text(b.data() / "tmp", "x");
         },
         "Failed to create app-local tmp directory at ", "error encountered during setup hook: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        c.prepare(box);
        pv_testing::LogCapture log;
        TestApp t;
        try {
            t.app.start();
            ADD_FAILURE() << "start-up went on";
        } catch (const base::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
        EXPECT_THAT(log.text(), HasSubstr(c.log));
        // The configured window was created before the hook ran.
        EXPECT_TRUE(t.handle.window("main").has_value());
    }
}

TEST(SetupChain, RegistersWithTheBackendWithoutLoggingSecrets) {
    Sandbox box;
    fake_backend::FakeBackend backend;
    backend.answer("POST", "/api/v1/setup-client", {.status = 200, .body = R"({"code":0,"message":"ok"})"});
    auto s = offline_settings();
    s.api_host = backend.host();
    s.ca_file = backend.ca_file();
    s.client_secret = "zqxsecretvalu";
    s.deploy_key = "AB-C1-0123456789";
    app_lib::settings::install(s);
    pv_testing::LogCapture log;
    StartedApp t;
    ASSERT_TRUE(pv_testing::eventually([&] { return backend.requests().size() == 1; }));
    auto r = *backend.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/setup-client");
    EXPECT_EQ(r.query_values("client_id"), std::vector<std::string>{"quillmark"});
    EXPECT_EQ(r.query_values("client_secret"), std::vector<std::string>{"zqxsecretvalu"});
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_FALSE(r.headers.contains("authorization"));
    const std::string id = stored_id(t.handle);
    const std::string version = shell::os_info().version;
    EXPECT_EQ(r.body, R"({"uuid":)" + id + R"(,"app":"Pictova","os_name":"linux","os_version":")" + version +
                          R"(","app_version":"1.0.3","app_identifier":"ai.quillmark.Pictova","deploy_key":"AB-C1-0123456789"})");
    // The answer is read before the task ends; give it that moment.
    runtime::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(log.contains("zqxsecretvalu"));
    EXPECT_FALSE(log.contains("AB-C1-0123456789"));
    EXPECT_FALSE(log.contains("Failed to"));
}

TEST(SetupChain, AnUnreachableBackendDoesNotHoldStartUp) {
    Sandbox box;
    auto s = offline_settings();
    s.api_host = "127.0.0.1:" + std::to_string(pv_testing::free_loopback_port());
    app_lib::settings::install(s);
    pv_testing::LogCapture log;
    StartedApp t;
    EXPECT_TRUE(t.invoke("get_environment").ok);
    EXPECT_TRUE(pv_testing::eventually([&] { return log.contains("Failed to get response: "); }));
}

TEST(SecondInstance, HandsADeepLinkToThePage) {
    Sandbox box;
    StartedApp t;
    struct Case {
        std::vector<std::string> args;
        bool event;
    };
    const Case cases[] = {
        {{"/usr/bin/pictova", "pictova://open/some-song-title-42"}, true},
        {{"/usr/bin/pictova"}, false},
        {{"/usr/bin/pictova", "pictova://open/a", "pictova://open/b"}, false},
        {{"/usr/bin/pictova", "https://example.com/x"}, false},
        {{"/usr/bin/pictova", "not a link"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no argument)");
        const auto before = t.handle.recorded_events().size();
        testing::internal::CaptureStdout();
        app_lib::setup::on_second_instance(t.handle, c.args, "/");
        const std::string out = testing::internal::GetCapturedStdout();
        std::string list = "[";
        for (std::size_t i = 0; i < c.args.size(); ++i) list += (i ? ", \"" : "\"") + c.args[i] + "\"";
        list += "]";
        EXPECT_EQ(out, "A new app instance was opened with " + list + " and the deep link event was already triggered\n");
        auto events = t.handle.recorded_events();
        if (c.event) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().event, "deep-link://new-url");
            EXPECT_EQ(events.back().payload, "[\"" + c.args[1] + "\"]");
            EXPECT_EQ(t.handle.deep_link()->current(), std::vector<std::string>{c.args[1]});
        } else {
            EXPECT_EQ(events.size(), before);
        }
    }
}

}  // namespace
