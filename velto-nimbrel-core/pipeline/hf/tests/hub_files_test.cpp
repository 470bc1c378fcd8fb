#include "velto-nimbrel-core/pipeline/hf/hf.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto_nimbrel_core::pipeline::hf {
namespace {

namespace fs = std::filesystem;
using utils::testing::EnvGuard;

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(HubErrorStatus, Parsing) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> status;
    };
    const Case cases[] = {
        {"request failed with status code 404.", 404},
        {"Too many retries: Too many retries: status code 503 here", 503},
        {"status code 99999", std::nullopt},
        {"status code abc", std::nullopt},
        {"status code", std::nullopt},
        {"connection refused", std::nullopt},
        {"status code 65535", 65535},
    };
    for (const auto& c : cases) EXPECT_EQ(hub_error_status(c.text), c.status) << c.text;
}

TEST(HubAccessError, Messages) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::uint16_t> status;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, 401,
         "Could not access `org/name` on Hugging Face (HTTP 401). You may need to run `nimbrel login` or set HF_TOKEN."},
        {"a.json", 403,
         "Could not access `org/name` on Hugging Face (HTTP 403) while fetching `a.json`. You may need to run "
         "`nimbrel login` or set HF_TOKEN."},
        {std::nullopt, 404,
         "Model `org/name` was not found or is not accessible on Hugging Face (HTTP 404). Check the model ID and your "
         "access token."},
        {std::nullopt, 500, "Failed to access `org/name` on Hugging Face (HTTP 500): boom"},
        {"a.json", std::nullopt, "Failed to access `org/name` on Hugging Face while fetching `a.json`: boom"},
    };
    for (const auto& c : cases) EXPECT_EQ(hub_access_error("org/name", c.file, "boom", c.status).what(), c.message);
}

TEST(HubDirs, EnvironmentVariables) {
    pv_testing::TempDir dir;
    EnvGuard env;
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_HUB_CACHE", std::nullopt);
    EXPECT_EQ(hf_home_dir(), dir / "home");
    EXPECT_EQ(hf_hub_cache_dir(), dir / "home" / "hub");
    EXPECT_TRUE(fs::is_directory(dir / "home" / "hub"));
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    EXPECT_EQ(hf_hub_cache_dir(), dir / "cache");
}

struct HubFixture : ::testing::Test {
    pv_testing::TempDir dir;
    std::unique_ptr<fake_hub::FakeHub> fake;
    EnvGuard env;
    void SetUp() override {
        fs::create_directories(dir / "repos" / "org" / "name" / "sub");
        pv_testing::write_text(dir / "repos" / "org" / "name" / "config.json", "{}");
        pv_testing::write_text(dir / "repos" / "org" / "name" / "sub" / "a.json", "{}");
        fake = std::make_unique<fake_hub::FakeHub>(fake_hub::Options{.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
        env.set("HF_ENDPOINT", fake->endpoint());
        env.set("HF_HUB_CACHE", (dir / "cache").string());
        env.set("HF_HOME", (dir / "home").string());
    }
    ModelRepo repo(const std::string& id, const std::string& revision = "main") {
        return open_model_repo(build_hub_client(std::nullopt, false), id, revision);
    }
};

TEST_F(HubFixture, ListingIsCachedPerRevision) {
    pv_testing::LogCapture log;
    auto files = list_model_repo_files(repo("org/name"), "org/name", false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"config.json", "sub/a.json"}));
    const fs::path list = dir / "cache" / "org-name@main_repo_list.json";
    ASSERT_TRUE(fs::exists(list));
    EXPECT_TRUE(log.contains("Write to cache file"));
    fake->clear_requests();
    EXPECT_EQ(list_model_repo_files(repo("org/name"), "org/name", false).size(), 2u);
    EXPECT_EQ(fake->request_count(), 0u);
    EXPECT_TRUE(log.contains("Read from cache file"));
    // Another revision has a list of its own.
    const std::string commit = fake->commit_of("org/name");
    list_model_repo_files(repo("org/name", commit), "org/name", false);
    EXPECT_EQ(fake->request_count(), 1u);
    EXPECT_TRUE(fs::exists(dir / "cache" / ("org-name@" + commit + "_repo_list.json")));

    // A broken list file: warning, listing again, file rewritten.
    for (const char* broken : {"[]", "{}", "{not json"}) {
        pv_testing::write_text(list, broken);
        pv_testing::LogCapture again;
        EXPECT_EQ(list_model_repo_files(repo("org/name"), "org/name", false).size(), 2u) << broken;
        EXPECT_TRUE(again.contains("Could not parse Hugging Face repo cache file")) << broken;
    }
    pv_testing::write_text(list, R"({"files": ["x"], "other": 1})");
    EXPECT_EQ(list_model_repo_files(repo("org/name"), "org/name", false), std::vector<std::string>{"x"});
}

TEST_F(HubFixture, FailedListings) {
    struct Case {
        int status;
        bool should_error;
        std::string error;  // empty: warning and empty list
    };
    const Case cases[] = {
        {402, false, ""},
        {402, true, "Failed to access `org/name` on Hugging Face (HTTP 402): "},
        {404, false, "Model `org/name` was not found or is not accessible on Hugging Face (HTTP 404)."},
        {401, false, "Could not access `org/name` on Hugging Face (HTTP 401)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fs::remove_all(dir / "cache");
        fake->fail_with(c.status, -1);
        pv_testing::LogCapture log;
        if (c.error.empty()) {
            EXPECT_TRUE(list_model_repo_files(repo("org/name"), "org/name", c.should_error).empty());
            EXPECT_TRUE(log.contains("Could not get directory listing from Hugging Face for `org/name`"));
            EXPECT_FALSE(fs::exists(dir / "cache" / "org-name@main_repo_list.json"));
        } else {
            const std::string m = message_of([&] { list_model_repo_files(repo("org/name"), "org/name", c.should_error); });
            EXPECT_EQ(m.rfind(c.error, 0), 0u) << m;
        }
        fake->reset_switches();
    }
    const std::string m = message_of([&] { get_model_repo_file(repo("org/none"), "org/none", "config.json"); });
    EXPECT_NE(m.find("HTTP 404) while fetching `config.json`"), std::string::npos) << m;
    EXPECT_EQ(fs::path(get_model_repo_file(repo("org/name"), "org/name", "sub/a.json")).filename(), "a.json");
}

TEST(LocalModel, ListAndFetch) {
    pv_testing::TempDir dir;
    fs::create_directories(dir / "m" / "sub");
    pv_testing::write_text(dir / "m" / "tokenizer.json", "{}");
    pv_testing::write_text(dir / "m" / "sub" / "a.json", "{}");
    const ModelRepo repo = std::nullopt;
    const std::string id = (dir / "m").string();
    auto files = list_model_repo_files(repo, id, true);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"sub", "tokenizer.json"}));
    pv_testing::LogCapture log;
    EXPECT_EQ(get_model_repo_file(repo, id, "tokenizer.json"), dir / "m" / "tokenizer.json");
    EXPECT_TRUE(log.contains("Loading `tokenizer.json` locally at"));
    EXPECT_EQ(message_of([&] { get_model_repo_file(repo, id, "config.json"); }),
              "File `config.json` was not found at local model path `" + id + "`.");
    const std::string file_id = (dir / "m" / "tokenizer.json").string();
    EXPECT_EQ(message_of([&] { list_model_repo_files(repo, file_id, false); })
                  .rfind("Cannot list local model directory `" + file_id + "`: ", 0),
              0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::hf
