#include "platform/hub/api.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

TEST(HubCache, AFolderLaidOutByTheHubsPythonToolsIsReadAsItIs) {
    // The layout of the public hub's own Python client: refs/main without a
    // line break, blobs named by digest, relative links in the snapshot, plus
    // its .no_exist markers and a .locks folder at the top of the cache.
    pv_testing::TempDir dir;
    const fs::path cache = dir.path() / "hub";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const std::string config_blob = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
    const std::string weights_blob = std::string(64, 'e');
    const fs::path folder = cache / "models--black-forest-labs--FLUX.1-schnell";
    pv_testing::write_text(folder / "refs" / "main", commit);
    pv_testing::write_text(folder / "blobs" / config_blob, "{\"_class_name\": \"FluxPipeline\"}");
    pv_testing::write_text(folder / "blobs" / weights_blob, "weights");
    fs::create_directories(folder / "snapshots" / commit / "transformer");
    fs::create_symlink("../../blobs/" + config_blob, folder / "snapshots" / commit / "model_index.json");
    fs::create_symlink("../../../blobs/" + weights_blob,
                       folder / "snapshots" / commit / "transformer" / "diffusion_pytorch_model.safetensors");
    pv_testing::write_text(folder / ".no_exist" / commit / "missing.json", "");
    fs::create_directories(cache / ".locks" / "models--black-forest-labs--FLUX.1-schnell");

    // Nothing listens at this endpoint: every answer must come from the disk.
    const auto api = hub::ApiBuilder::from_cache(hub::Cache(cache))
                         .with_endpoint("http://127.0.0.1:" + std::to_string(pv_testing::free_loopback_port()))
                         .with_max_retries(0)
                         .build();
    const auto repo = api.model("black-forest-labs/FLUX.1-schnell");
    EXPECT_EQ(pv_testing::read_text(repo.get("model_index.json")), "{\"_class_name\": \"FluxPipeline\"}");
    EXPECT_EQ(repo.get("transformer/diffusion_pytorch_model.safetensors"),
              folder / "snapshots" / commit / "transformer" / "diffusion_pytorch_model.safetensors");
    const auto pinned = api.repo(hub::Repo::with_revision("black-forest-labs/FLUX.1-schnell", hub::RepoType::Model, commit));
    EXPECT_EQ(pv_testing::read_text(pinned.get("model_index.json")), "{\"_class_name\": \"FluxPipeline\"}");
    EXPECT_THROW(repo.get("missing.json"), hub::Error);  // not cached: the network is asked, and fails

    const auto cached = hub::Cache(cache).repo(hub::Repo::model("black-forest-labs/FLUX.1-schnell"));
    EXPECT_EQ(cached.commit(), commit);
    EXPECT_FALSE(cached.get("transformer").has_value());  // a folder is no file
}

TEST(HubCache, NamesAndPaths) {
    EXPECT_EQ(hub::Repo::model("org/name").folder_name(), "models--org--name");
    EXPECT_EQ(hub::Repo("org/data", hub::RepoType::Dataset).folder_name(), "datasets--org--data");
    EXPECT_EQ(hub::Repo("org/data", hub::RepoType::Dataset).api_path(), "api/datasets/org/data");
    EXPECT_EQ(hub::Repo::model("gpt2").url_path(), "gpt2");
    const auto api = hub::ApiBuilder().with_endpoint("https://hub.example/").build();
    EXPECT_EQ(api.endpoint(), "https://hub.example");
    EXPECT_EQ(api.repo(hub::Repo::with_revision("org/name", hub::RepoType::Model, "refs/pr/1")).url("dir/a b.json"),
              "https://hub.example/org/name/resolve/refs%2Fpr%2F1/dir/a%20b.json");
}

TEST(HubCache, DefaultLocationFollowsTheEnvironment) {
    struct Case {
        const char* hf_hub_cache;
        const char* huggingface_hub_cache;
        const char* hf_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/a", "/b", "/c", "/a"},
        {"", "/b", "/c", "/b"},
        {nullptr, nullptr, "/c", "/c/hub"},
        {nullptr, "", "", "/home/u/.cache/huggingface/hub"},
    };
    const char* names[] = {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    for (const auto& c : cases) {
        const char* values[] = {c.hf_hub_cache, c.huggingface_hub_cache, c.hf_home, "/home/u"};
        for (int i = 0; i < 4; ++i) {
            if (values[i])
                ::setenv(names[i], values[i], 1);
            else
                ::unsetenv(names[i]);
        }
        EXPECT_EQ(hub::default_cache_dir(), fs::path(c.expected));
    }
    for (int i = 0; i < 4; ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

TEST(HubCache, TheStoredTokenSitsBesideTheCache) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir.path() / "token", "  hf_abc\n");
    const hub::Cache cache(dir.path() / "hub");
    EXPECT_EQ(cache.token_path(), dir.path() / "token");
    EXPECT_EQ(cache.token(), "hf_abc");
    EXPECT_FALSE(hub::Cache(dir.path() / "x" / "hub").token().has_value());
}

}  // namespace
