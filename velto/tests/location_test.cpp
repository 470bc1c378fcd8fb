#include "velto/hf_cache/hf_cache.hpp"
#include "velto/tests/cache_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_testing;
using namespace velto::hf_cache;

TEST(HfCacheLocation, ResolvesByVariablesThenHome) {
    pv_testing::TempDir dir;
    EnvVar hub("HUGGINGFACE_HUB_CACHE"), hf_home("HF_HOME"), home("HOME");
    home.set((dir / "home").string());
    fs::create_directories(dir / "home");
    pv_testing::write_text(dir / "file", "x");
    struct Case {
        std::optional<std::string> hub, hf_home;
        fs::path expected;
    } cases[] = {
        {(dir / "made" / "here").string(), (dir / "hf").string(), dir / "made" / "here"},  // created
        {"", (dir / "hf").string(), dir / "hf" / "hub"},                                 // empty: next rule
        {(dir / "file").string(), (dir / "hf").string(), dir / "hf" / "hub"},             // a file: next rule
        {std::nullopt, std::nullopt, dir / "home" / ".cache" / "huggingface" / "hub"},
    };
    for (const auto& c : cases) {
        c.hub ? hub.set(*c.hub) : hub.unset();
        c.hf_home ? hf_home.set(*c.hf_home) : hf_home.unset();
        EXPECT_EQ(resolve_hf_cache_dir(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    EXPECT_EQ(model_folder_name("black-forest-labs/FLUX.1-schnell"), "models--black-forest-labs--FLUX.1-schnell");
}

TEST(HfCacheLocation, FormatsSizes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},         {1023, "1023 B"},          {1024, "1 KB"},          {1536, "2 KB"},
        {2560, "2 KB"},     {1048575, "1024 KB"},      {1048576, "1.0 MB"},     {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"}, {23782506688ULL, "22.15 GB"}, {1099511627776ULL, "1.00 TB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(HfCacheLocation, SizeCountsEachBlobOnceAndSurvivesCycles) {
    CacheFixture f;
    const fs::path m = f.model("models--a--b");
    f.file(m / "blobs" / "abc", 100);
    f.file(m / "blobs" / "def.part", 10);
    f.link("../../blobs/abc", m / "snapshots" / "r1" / "w.bin");        // the blob again: counted once
    f.link("../../blobs/gone", m / "snapshots" / "r1" / "broken.bin");  // broken: 0
    fs::create_hard_link(m / "blobs" / "abc", m / "snapshots" / "r1" / "hard.bin");  // same inode
    f.file(m / "snapshots" / "r2" / "copy.bin", 7);                     // a real copy counts
    f.link("../..", m / "snapshots" / "r2" / "loop");                   // cycle back to the model folder
    EXPECT_EQ(dir_size_recursive(m), 117u);
}

TEST(HfCacheLocation, ListsRevisionsInByteOrder) {
    CacheFixture f;
    const fs::path m = f.model("models--a--b");
    for (const char* r : {"b1", "A2", "a1"}) fs::create_directories(m / "snapshots" / r);
    f.file(m / "snapshots" / "zfile");
    EXPECT_EQ(list_snapshot_revisions(m), (std::vector<std::string>{"A2", "a1", "b1"}));
    EXPECT_TRUE(list_snapshot_revisions(f.model("models--none")).empty());
}

TEST(HfCacheScan, ListsCatalogueModelsSortedWithTotals) {
    CacheFixture f;
    const RepoOwners owners{"owner", "deep"};
    f.file(f.model("models--owner--Qwen2.5-3B-Instruct-GGUF") / "blobs" / "q", 2048);
    f.file(f.model("models--google--gemma-3n-E2B-it") / "blobs" / "g", 1024);
    fs::create_directories(f.model("models--google--gemma-3n-E2B-it") / "snapshots" / "rev");
    f.file(f.model("models--other--thing") / "blobs" / "x", 5000);  // outside the catalogue
    f.file(f.model("models--owner--Qwen_Qwen3-4B-GGUF"));            // a file, not a folder
    fs::create_directories(f.cache() / "datasets--x--y");
    pv_testing::LogCapture log;
    const LocalModelList list = scan_hf_cache(owners);
    ASSERT_EQ(list.models.size(), 2u);
    EXPECT_EQ(list.models[0].model_id, "google/gemma-3n-E2B-it");
    EXPECT_EQ(list.models[0].org, "google");
    EXPECT_EQ(list.models[0].name, "gemma-3n-E2B-it");
    EXPECT_EQ(list.models[0].revisions, std::vector<std::string>{"rev"});
    EXPECT_EQ(list.models[1].model_id, "owner/Qwen2.5-3B-Instruct-GGUF");
    EXPECT_EQ(list.total_size_bytes, 3072u);
    EXPECT_EQ(list.total_size_display, "3 KB");
    EXPECT_EQ(list.cache_path, f.cache().string());
    EXPECT_EQ(messages(log).back(), "Found 2 local HuggingFace model(s), total size: 3 KB");
    const std::string json = to_json(list);
    EXPECT_EQ(json.rfind(R"({"models":[{"model_id":"google/gemma-3n-E2B-it","org":"google","name":"gemma-3n-E2B-it","size_bytes":1024,)", 0), 0u);
    EXPECT_NE(json.find(R"(,"total_size_bytes":3072,"total_size_display":"3 KB"})"), std::string::npos);
}

TEST(HfCacheScan, EmptyCacheAnswersZero) {
    CacheFixture f;
    pv_testing::LogCapture log;
    const LocalModelList list = scan_hf_cache({"o", "d"});
    EXPECT_TRUE(list.models.empty());
    EXPECT_EQ(list.total_size_display, "0 B");
    EXPECT_EQ(messages(log).back(), "Found 0 local HuggingFace model(s), total size: 0 B");
}

}  // namespace
