#include "velto/hf_cache/hf_cache.hpp"
#include "velto/tests/cache_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_testing;
using namespace velto::hf_cache;

TEST(HfCacheDiagnosis, MissingFolderGivesOneRecord) {
    CacheFixture f;
    pv_testing::LogCapture log;
    diagnose_hf_cache("a/b");
    EXPECT_EQ(messages(log), std::vector<std::string>{"diagnose_hf_cache(a/b): directory does not exist: " +
                                                      f.model("models--a--b").string()});
}

TEST(HfCacheDiagnosis, BlobsOnlyFolderListsSectionsInOrder) {
    CacheFixture f;
    const fs::path m = f.model("models--a--b");
    // One entry each so that listing order does not matter.
    f.file(m / "blobs" / "x.part", 1572864);
    pv_testing::LogCapture log;
    diagnose_hf_cache("a/b");
    EXPECT_EQ(messages(log), (std::vector<std::string>{
                                 "diagnose_hf_cache(a/b): scanning " + m.string(),
                                 "  refs/ directory missing!",
                                 "  blobs/x.part — PART (incomplete) (1572864 bytes / 1.5 MB)",
                                 "  snapshots/ directory missing!",
                                 "diagnose_hf_cache(a/b): done",
                             }));
}

TEST(HfCacheDiagnosis, ClassifiesEachEntry) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string line;
    } cases[] = {
        {"long ref", [](const fs::path& m) { CacheFixture::file(m / "refs" / "main"); pv_testing::write_text(m / "refs" / "main", std::string(40, 'a') + "\n"); },
         "  refs/main → \"aaaaaaaaaaaa…\" (len=40)"},
        {"short ref", [](const fs::path& m) { CacheFixture::file(m / "refs" / "main"); pv_testing::write_text(m / "refs" / "main", "  abc \n"); },
         "  refs/main → \"abc\" (len=3)"},
        {"empty ref", [](const fs::path& m) { CacheFixture::file(m / "refs" / "main"); }, "  refs/main → \"\" (len=0)"},
        {"ref folder", [](const fs::path& m) { fs::create_directories(m / "refs" / "pr"); },
         "  refs/pr → <unreadable: Is a directory (os error 21)>"},
        {"lock", [](const fs::path& m) { CacheFixture::file(m / "blobs" / "a.lock"); }, "  blobs/a.lock — LOCK (0 bytes / 0.0 MB)"},
        {"capital", [](const fs::path& m) { CacheFixture::file(m / "blobs" / "a.LOCK", 262144); },
         "  blobs/a.LOCK — blob (262144 bytes / 0.2 MB)"},
        {"short name", [](const fs::path& m) { CacheFixture::file(m / "blobs" / "part"); }, "  blobs/part — blob (0 bytes / 0.0 MB)"},
        {"broken link", [](const fs::path& m) { CacheFixture::link("../../blobs/gone", m / "snapshots" / "r" / "w"); },
         "    w → ../../blobs/gone [symlink: BROKEN]"},
        {"good link", [](const fs::path& m) { CacheFixture::file(m / "blobs" / "b", 2); CacheFixture::link("../../blobs/b", m / "snapshots" / "r" / "w"); },
         "    w → ../../blobs/b [symlink: OK]"},
        {"copy", [](const fs::path& m) { CacheFixture::file(m / "snapshots" / "r" / "w", 5); }, "    w [5 bytes / 0.0 MB, real file]"},
        {"sub-folder", [](const fs::path& m) { CacheFixture::file(m / "snapshots" / "r" / "vae" / "c.json"); },
         "    vae [not a file or symlink!]"},
        {"long revision", [](const fs::path& m) { fs::create_directories(m / "snapshots" / "0123456789abcdef"); },
         "  snapshots/0123456789ab…/"},
        {"file as snapshot", [](const fs::path& m) { CacheFixture::file(m / "snapshots" / "f"); }, "  snapshots/f/"},
    };
    for (const auto& c : cases) {
        CacheFixture f;
        const fs::path m = f.model("models--a--b");
        fs::create_directories(m);
        c.make(m);
        pv_testing::LogCapture log;
        diagnose_hf_cache("a/b");
        const auto lines = messages(log);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.what << "\n" << log.text();
        EXPECT_EQ(lines.back(), "diagnose_hf_cache(a/b): done") << c.what;
    }
}

}  // namespace
