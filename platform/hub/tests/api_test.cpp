#include "platform/hub/api.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command and gives its standard output without the final line feed.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Digests computed by the system's own tools, independent of the client.
std::string sha256_of(const fs::path& file) { return run("sha256sum '" + file.string() + "' | cut -d' ' -f1"); }
std::string git_blob_id_of(const fs::path& file) { return run("git hash-object --no-filters '" + file.string() + "'"); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

class HubTest : public ::testing::Test {
protected:
    HubTest() {
        pv_testing::write_text(repo_dir() / "config.json", R"({"hidden_size": 8})");
        pv_testing::write_text(repo_dir() / "sub" / "tokenizer.json", R"({"version": "1.0"})");
        pv_testing::write_text(repo_dir() / "model.safetensors", random_bytes(64 * 1024, 7));
        hub_ = std::make_unique<fake_hub::FakeHub>(hub_options());
        endpoint_ = hub_->endpoint();
    }

    fake_hub::Options hub_options() const {
        fake_hub::Options options;
        options.root = dir_ / "repos";
        options.lfs_threshold = 1024;
        return options;
    }

    fs::path repo_dir() const { return dir_ / "repos" / "org" / "model"; }
    fs::path cache() const { return dir_ / "cache"; }
    fs::path folder() const { return cache() / "models--org--model"; }

    hub::ApiBuilder builder(int retries = 2) const {
        return hub::ApiBuilder::from_cache(hub::Cache(cache()))
            .with_endpoint(endpoint_)
            .with_token(std::nullopt)
            .with_max_retries(retries)
            .with_retry_delay(5ms);
    }
    hub::ApiRepo repo(int retries = 2) const { return builder(retries).build().model("org/model"); }

    std::size_t downloads_of(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& r : hub_->requests())
            if (r.method == "GET" && r.target.find(part) != std::string::npos) ++n;
        return n;
    }

    pv_testing::TempDir dir_;
    std::unique_ptr<fake_hub::FakeHub> hub_;
    std::string endpoint_;
};

TEST_F(HubTest, FirstGetLaysOutTheCacheAsThePublicHubDoes) {
    const std::string commit = hub_->commit_of("org/model");
    const auto api = repo();
    const fs::path config = api.get("config.json");
    const fs::path weights = api.get("model.safetensors");
    const fs::path tokenizer = api.get("sub/tokenizer.json");

    const std::string config_etag = git_blob_id_of(repo_dir() / "config.json");
    const std::string tokenizer_etag = git_blob_id_of(repo_dir() / "sub" / "tokenizer.json");
    const std::string weights_etag = sha256_of(repo_dir() / "model.safetensors");
    ASSERT_EQ(weights_etag.size(), 64u);
    ASSERT_EQ(config_etag.size(), 40u);

    EXPECT_EQ(config, folder() / "snapshots" / commit / "config.json");
    EXPECT_EQ(tokenizer, folder() / "snapshots" / commit / "sub" / "tokenizer.json");
    EXPECT_EQ(pv_testing::read_text(folder() / "refs" / "main"), commit);  // no line break
    EXPECT_EQ(fs::read_symlink(config).string(), "../../blobs/" + config_etag);
    EXPECT_EQ(fs::read_symlink(tokenizer).string(), "../../../blobs/" + tokenizer_etag);
    EXPECT_EQ(fs::read_symlink(weights).string(), "../../blobs/" + weights_etag);
    std::vector<std::string> blobs = {config_etag, tokenizer_etag, weights_etag};
    std::sort(blobs.begin(), blobs.end());
    EXPECT_EQ(names_in(folder() / "blobs"), blobs);  // no partial or lock file left
    EXPECT_EQ(pv_testing::read_text(weights), pv_testing::read_text(repo_dir() / "model.safetensors"));
    EXPECT_EQ(pv_testing::read_text(config), R"({"hidden_size": 8})");
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"blobs", "refs", "snapshots"}));
}

TEST_F(HubTest, FilesInTheCacheNeedNoRequest) {
    const auto first = repo().get("config.json");
    hub_->clear_requests();
    EXPECT_EQ(repo().get("config.json"), first);
    EXPECT_EQ(hub_->request_count(), 0u);

    // Offline: nothing listens at the endpoint any more.
    hub_.reset();
    EXPECT_EQ(repo().get("config.json"), first);
    EXPECT_THROW(repo(0).get("model.safetensors"), hub::Error);
}

TEST_F(HubTest, AnInterruptedDownloadLeavesAPartialFileThatTheNextGetCompletes) {
    const std::string etag = sha256_of(repo_dir() / "model.safetensors");
    hub_->truncate_next(1, 20000);
    try {
        repo(0).get("model.safetensors");
        ADD_FAILURE() << "a cut-off download succeeded";
    } catch (const hub::Error& e) {
        EXPECT_NE(std::string(e.what()).find("cut off"), std::string::npos) << e.what();
    }
    EXPECT_EQ(names_in(folder() / "blobs"), std::vector<std::string>{etag + ".part"});
    EXPECT_EQ(fs::file_size(folder() / "blobs" / (etag + ".part")), 20000u);
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / hub_->commit_of("org/model") / "model.safetensors"));

    hub_->clear_requests();
    const auto path = repo(0).get("model.safetensors");
    EXPECT_EQ(pv_testing::read_text(path), pv_testing::read_text(repo_dir() / "model.safetensors"));
    EXPECT_EQ(names_in(folder() / "blobs"), std::vector<std::string>{etag});
    bool resumed = false;
    for (const auto& r : hub_->requests())
        if (r.headers.get("Range") == std::optional<std::string_view>("bytes=20000-")) resumed = true;
    EXPECT_TRUE(resumed);
}

TEST_F(HubTest, ACutOffDownloadIsRetriedAndResumed) {
    hub_->truncate_next(2, 10000);
    const auto path = repo(3).get("model.safetensors");
    EXPECT_EQ(pv_testing::read_text(path), pv_testing::read_text(repo_dir() / "model.safetensors"));
    EXPECT_EQ(downloads_of("/lfs/"), 3u);
}

TEST_F(HubTest, ADigestMismatchLeavesNoBlob) {
    hub_->corrupt_next(100);
    try {
        repo(1).get("model.safetensors");
        ADD_FAILURE() << "a corrupted download was kept";
    } catch (const hub::Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Too many retries: ", 0), 0u) << message;
        EXPECT_NE(message.find("does not match its digest"), std::string::npos) << message;
    }
    EXPECT_TRUE(names_in(folder() / "blobs").empty());
    hub_->corrupt_next(0);
    EXPECT_EQ(pv_testing::read_text(repo().get("model.safetensors")), pv_testing::read_text(repo_dir() / "model.safetensors"));
}

TEST_F(HubTest, HttpFailuresCarryTheirStatusAndRetriesAreCounted) {
    try {
        repo().get("missing.json");
        ADD_FAILURE() << "found a missing file";
    } catch (const hub::Error& e) {
        EXPECT_NE(std::string(e.what()).find("status code 404"), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(hub_->request_count(), 1u);  // a 404 is not retried

    hub_->clear_requests();
    hub_->fail_with(500, -1, "config.json");
    try {
        repo(2).get("config.json");
        ADD_FAILURE() << "succeeded against a failing hub";
    } catch (const hub::Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Too many retries: ", 0), 0u) << message;
        EXPECT_NE(message.find("status code 500"), std::string::npos) << message;
        EXPECT_EQ(e.status(), 500);
    }
    EXPECT_EQ(hub_->request_count(), 3u);

    hub_->reset_switches();
    hub_->fail_with(503, 1);
    EXPECT_NO_THROW(repo(1).get("config.json"));

    try {
        builder().build().model("org/absent").info();
        ADD_FAILURE() << "listed a missing repository";
    } catch (const hub::Error& e) {
        EXPECT_NE(std::string(e.what()).find("status code 404"), std::string::npos) << e.what();
    }
}

TEST_F(HubTest, ListingsAreCheckedBeforeTheyBecomePaths) {
    const auto info = repo().info();
    EXPECT_EQ(info.sha, hub_->commit_of("org/model"));
    std::vector<std::string> names;
    for (const auto& s : info.siblings) names.push_back(s.rfilename);
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "model.safetensors", "sub/tokenizer.json"}));

    hub_->add_listing_entry("../x");
    try {
        repo().info();
        ADD_FAILURE() << "accepted a listing with ../x";
    } catch (const hub::Error& e) {
        EXPECT_NE(std::string(e.what()).find("`../x`"), std::string::npos) << e.what();
    }

    hub_->clear_requests();
    for (const char* bad : {"../x", "/etc/passwd", "a//b", "a/./b", "a/../../b", "a\\b", "", "sub/"})
        EXPECT_THROW(repo().get(bad), hub::Error) << bad;
    EXPECT_EQ(hub_->request_count(), 0u);
    EXPECT_THROW(hub::Repo::model("../evil"), hub::Error);
    EXPECT_THROW(hub::Repo::with_revision("org/model", hub::RepoType::Model, "../../x"), hub::Error);
}

// A link planted in the cache folder never carries a download elsewhere.
TEST_F(HubTest, ALinkPlantedInTheCacheIsNotWrittenThrough) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    for (const char* planted : {"blobs", "snapshots"}) {
        SCOPED_TRACE(planted);
        fs::remove_all(folder());
        fs::create_directories(folder());
        fs::create_directory_symlink(elsewhere, folder() / planted);
        try {
            repo().get("sub/tokenizer.json");
            ADD_FAILURE() << "wrote through a link";
        } catch (const hub::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Refusing to write through"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(HubTest, TheTokenGoesToTheHubAndNeverToTheLog) {
    hub_.reset();
    auto options = hub_options();
    options.required_token = "hf_s3cr3t";
    hub_ = std::make_unique<fake_hub::FakeHub>(options);
    endpoint_ = hub_->endpoint();
    pv_testing::LogCapture log;
    try {
        repo().get("config.json");
        ADD_FAILURE() << "no token needed";
    } catch (const hub::Error& e) {
        EXPECT_EQ(e.status(), 401);
    }
    const auto with_token = builder().with_token("hf_s3cr3t").build().model("org/model");
    EXPECT_NO_THROW(with_token.get("model.safetensors"));
    EXPECT_NO_THROW(with_token.info());
    EXPECT_FALSE(log.contains("hf_s3cr3t"));
}

TEST_F(HubTest, ProgressIsReportedWhenSwitchedOn) {
    std::vector<hub::DownloadProgress> seen;
    builder().with_progress(false).with_progress_callback([&](const auto& p) { seen.push_back(p); }).build()
        .model("org/model").get("config.json");
    EXPECT_TRUE(seen.empty());
    builder().with_progress(true).with_progress_callback([&](const auto& p) { seen.push_back(p); }).build()
        .model("org/model").get("model.safetensors");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().done);
    EXPECT_EQ(seen.back().downloaded, 64u * 1024);
    EXPECT_EQ(seen.back().total, 64u * 1024);
    EXPECT_EQ(seen.back().filename, "model.safetensors");
}

TEST_F(HubTest, ThreadsFetchingOneFileShareOneDownload) {
    hub_->set_slow(5ms, 8192);
    const auto api = repo();
    std::vector<std::thread> threads;
    std::vector<fs::path> paths(4);
    for (std::size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] { paths[i] = api.get("model.safetensors"); });
    for (auto& t : threads) t.join();
    for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
    EXPECT_EQ(pv_testing::read_text(paths[0]), pv_testing::read_text(repo_dir() / "model.safetensors"));
    EXPECT_EQ(downloads_of("/lfs/"), 1u);
    EXPECT_EQ(names_in(folder() / "blobs").size(), 1u);
}

TEST_F(HubTest, TwoProcessesFetchingOneFileEndWithOneCorrectBlob) {
    hub_->set_slow(10ms, 4096);  // about 160 ms per download, so that the two overlap
    const std::string etag = sha256_of(repo_dir() / "model.safetensors");
    std::vector<pid_t> children;
    std::vector<fs::path> outputs;
    for (int i = 0; i < 2; ++i) {
        outputs.push_back(dir_ / ("out" + std::to_string(i)));
        const std::string command = std::string(HUB_FETCH_PATH) + " " + hub_->endpoint() + " '" + cache().string() +
                                    "' org/model model.safetensors > '" + outputs.back().string() + "'";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const fs::path expected = folder() / "snapshots" / hub_->commit_of("org/model") / "model.safetensors";
    for (const auto& out : outputs) EXPECT_EQ(pv_testing::read_text(out), expected.string() + "\n");
    EXPECT_EQ(names_in(folder() / "blobs"), std::vector<std::string>{etag});
    EXPECT_EQ(sha256_of(folder() / "blobs" / etag), etag);
    EXPECT_EQ(downloads_of("/lfs/"), 1u);  // the second waited for the first's blob
}

}  // namespace
