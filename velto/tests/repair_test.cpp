#include "platform/hub/blob_lock.hpp"
#include "platform/runtime/process.hpp"
#include "velto/hf_cache/hf_cache.hpp"
#include "velto/tests/cache_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace {

using namespace velto_testing;
using namespace velto::hf_cache;

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> sorted(std::vector<std::string> v) { return {v.begin(), v.end()}; }

TEST(HfCacheCleanup, RemovesLocksAndFinishedPartials) {
    CacheFixture f;
    const fs::path b = f.model("models--a--b") / "blobs";
    for (const char* n : {"a", "a.part", "b.part", "c.lock", "x.y.part", "x.y", ".lock", "ABC.LOCK", "abc.PART", "abc"})
        f.file(b / n, 4);
    pv_testing::LogCapture log;
    clean_stale_cache_files("a/b");
    EXPECT_EQ(names(b), (std::set<std::string>{"a", "b.part", "x.y.part", "x.y", ".lock", "ABC.LOCK", "abc.PART", "abc"}));
    EXPECT_EQ(sorted(messages(log)), (std::set<std::string>{
                                         "Removing stale lock file: " + (b / "c.lock").string(),
                                         "Removing stale .part file (4 bytes, complete blob exists): " + (b / "a.part").string(),
                                         "Keeping .part file (4 bytes, no complete blob yet): " + (b / "b.part").string(),
                                         "Keeping .part file (4 bytes, no complete blob yet): " + (b / "x.y.part").string(),
                                     }));
}

TEST(HfCacheCleanup, KeepsTheFilesOfARunningDownload) {
    CacheFixture f;
    const fs::path b = f.model("models--a--b") / "blobs";
    f.file(b / "d1", 4);
    f.file(b / "d1.part", 4);  // a finished blob beside it, yet its download still holds the lock
    f.file(b / "d2.part", 4);
    // One holder in this process, one in another.
    hub::detail::BlobLock here(b / "d1.lock");
    runtime::Process other = runtime::Process::spawn(
        {.program = "flock", .args = {"-x", "-o", (b / "d2.lock").string(), "sh", "-c", "echo held; sleep 60"}});
    ASSERT_EQ(other.read_stdout(16), "held\n");
    clean_stale_cache_files("a/b");
    EXPECT_EQ(names(b), (std::set<std::string>{"d1", "d1.part", "d1.lock", "d2.part", "d2.lock"}));
    other.kill();
    other.wait();
    clean_stale_cache_files("a/b");
    EXPECT_EQ(names(b), (std::set<std::string>{"d1", "d1.part", "d1.lock", "d2.part"}));
}

TEST(HfCacheCleanup, MissingFolderDoesNothing) {
    CacheFixture f;
    pv_testing::LogCapture log;
    clean_stale_cache_files("no/model");
    repair_hf_cache_symlinks("no/model");
    EXPECT_TRUE(messages(log).empty());
}

struct RepairCase {
    std::string what;
    std::vector<std::string> blobs;  // names in "blobs"
    std::string target;              // of the broken link snapshots/r1/w
    std::optional<std::string> linked_to;  // the blob the entry becomes, or none
};

TEST(HfCacheRepair, ReplacesBrokenLinksOnlyByTheirOwnCompleteBlob) {
    const RepairCase cases[] = {
        {"matching name", {"abc", "def"}, "/moved/away/blobs/abc", "abc"},
        {"no match, two blobs", {"abc", "def"}, "../../blobs/zzz", std::nullopt},
        // Never an unrelated file, even when it is the only one.
        {"no match, one blob", {"abc"}, "../../blobs/zzz", std::nullopt},
        // A half-downloaded file is never linked.
        {"only a partial", {"abc.part"}, "/moved/away/blobs/abc", std::nullopt},
    };
    for (const auto& c : cases) {
        CacheFixture f;
        const fs::path m = f.model("models--a--b");
        for (const auto& n : c.blobs) f.file(m / "blobs" / n, n.size());
        f.link(c.target, m / "snapshots" / "r1" / "w");
        f.file(m / "snapshots" / "r1" / "real", 1);
        pv_testing::LogCapture log;
        repair_hf_cache_symlinks("a/b");
        const fs::path w = m / "snapshots" / "r1" / "w";
        if (c.linked_to) {
            struct stat entry{}, blob{};
            ASSERT_EQ(::lstat(w.c_str(), &entry), 0) << c.what;
            ASSERT_EQ(::stat((m / "blobs" / *c.linked_to).c_str(), &blob), 0);
            EXPECT_EQ(entry.st_ino, blob.st_ino) << c.what;  // a hard link
            EXPECT_EQ(messages(log).front(), "repair_hf_cache_symlinks: replacing broken symlink with copy: " +
                                                 (m / "blobs" / *c.linked_to).string() + " → " + w.string());
        } else {
            EXPECT_TRUE(fs::is_symlink(w)) << c.what;
            EXPECT_FALSE(fs::exists(w)) << c.what;
        }
        const bool complete_blob = std::any_of(c.blobs.begin(), c.blobs.end(), [](const std::string& n) { return n.find('.') == std::string::npos; });
        if (complete_blob) {
            EXPECT_EQ(pv_testing::read_text(m / "refs" / "main"), "r1") << c.what;
            EXPECT_EQ(messages(log).back(), "repair_hf_cache_symlinks: created refs/main → r1");
        } else {
            EXPECT_FALSE(fs::exists(m / "refs" / "main")) << c.what;
        }
        if (!c.linked_to && complete_blob) {
            EXPECT_EQ(messages(log).front(), "repair_hf_cache_symlinks: broken symlink for 'w' but no matching blob found");
        }
    }
}

TEST(HfCacheRepair, KeepsAnExistingRefAndNeedsCandidates) {
    CacheFixture f;
    const fs::path m = f.model("models--a--b");
    f.file(m / "blobs" / "abc", 3);
    f.file(m / "refs" / "main");
    pv_testing::write_text(m / "refs" / "main", "elsewhere");
    fs::create_directories(m / "snapshots" / "r1");
    repair_hf_cache_symlinks("a/b");
    EXPECT_EQ(pv_testing::read_text(m / "refs" / "main"), "elsewhere");

    CacheFixture g;
    const fs::path n = g.model("models--a--b");
    g.file(n / "blobs" / "x.lock");
    fs::create_directories(n / "snapshots" / "r1");
    pv_testing::LogCapture log;
    repair_hf_cache_symlinks("a/b");
    EXPECT_FALSE(fs::exists(n / "refs"));
    EXPECT_TRUE(messages(log).empty());
}

}  // namespace
