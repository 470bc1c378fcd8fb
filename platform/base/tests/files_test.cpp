#include "platform/base/files.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, WritesReplacesAndSetsMode) {
    pv_testing::TempDir dir;
    const auto file = dir / "store.dat";
    base::AtomicWriteOptions private_file;
    private_file.mode = base::kPrivateFileMode;
    base::write_file_atomic(file, "first", private_file);
    EXPECT_EQ(base::read_file(file), "first");
    EXPECT_EQ(mode_of(file), 0600u);
    base::write_file_atomic(file, "second", private_file);
    EXPECT_EQ(base::read_file(file), "second");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicWrite, FailureBeforeRenameKeepsTheOldFile) {
    pv_testing::TempDir dir;
    const auto file = dir / "store.dat";
    base::write_file_atomic(file, "old contents");
    base::AtomicWriteOptions options;
    options.before_rename = [] { throw base::Error("simulated crash"); };
    EXPECT_THROW(base::write_file_atomic(file, "new contents that never land", options), base::Error);
    EXPECT_EQ(base::read_file(file), "old contents");
    EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file must be removed";
}

TEST(AtomicWrite, MissingFolderIsAnError) {
    pv_testing::TempDir dir;
    EXPECT_THROW(base::write_file_atomic(dir / "no" / "such" / "file", "x"), base::Error);
    EXPECT_THROW(base::read_file(dir / "missing"), base::Error);
}

TEST(CreateDirectories, LeafGetsTheGivenMode) {
    pv_testing::TempDir dir;
    const auto leaf = dir / "a" / "b";
    base::create_directories(leaf, base::kPrivateDirMode);
    EXPECT_TRUE(fs::is_directory(leaf));
    EXPECT_EQ(mode_of(leaf), 0700u);
    base::create_directories(leaf, base::kPrivateDirMode);  // already there
}
}  // namespace
