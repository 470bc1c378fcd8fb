#pragma once
// Whole-file reading and crash-safe writing.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Mode for files that hold user data (sessions, tokens, settings).
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

std::string read_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
    mode_t mode = 0644;
    // Called after the temporary file is complete and before it replaces the
    // target; a throw here leaves the target untouched (used by tests).
    std::function<void()> before_rename;
};

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that a crash leaves either the old or the new
// file, never a half-written one. The temporary file is removed on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Creates `dir` and its parents; a newly created leaf gets `mode`.
void create_directories(const std::filesystem::path& dir, mode_t mode = 0755);

// Removes the temporary files that `write_file_atomic` of `path` left behind
// when a process ended mid-write; only for a file no other process writes.
void remove_atomic_write_leftovers(const std::filesystem::path& path);

// Narrows an existing folder or file of this user to `mode` when it grants
// more; links and other users' entries stay as they are.
void restrict_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace base
