// Tidying a model's cache folder before a build: leftovers of interrupted
// downloads go, broken snapshot entries are replaced by their blobs.

#include "platform/base/files.hpp"
#include "platform/log/log.hpp"
#include "velto/hf_cache/fs_util.hpp"
#include "velto/hf_cache/hf_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace velto::hf_cache {

namespace {

constexpr std::string_view kLogTarget = "velto::hf_cache";
using namespace detail;

// Whether a download holds the lock file (an flock by another open file).
bool lock_held(const fs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Removes a lock file unless a download holds it. The file is locked while it
// is unlinked, so a download that waits for it finds it gone and starts over.
// False (with `ec` set) when the removal failed; `kept` when it is in use.
bool remove_unheld_lock(const fs::path& lock, bool& kept, std::error_code& ec) {
    kept = false;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        kept = true;
        return true;
    }
    fs::remove(lock, ec);
    if (fd >= 0) ::close(fd);
    return !ec;
}

}  // namespace

void clean_stale_cache_files(std::string_view model_id) {
    auto dir = model_cache_dir(model_id);
    if (!dir) return;
    const fs::path blobs = *dir / "blobs";
    if (!is_dir(blobs)) return;

    std::set<std::string> finished;
    for_each_entry(blobs, [&](const std::string& name, const fs::path& p) {
        if (is_regular(p) && !extension_of(name)) finished.insert(name);
    });

    for_each_entry(blobs, [&](const std::string& raw, const fs::path& p) {
        const auto ext = extension_of(raw);
        if (!ext || !base::utf8::is_valid(*ext)) return;
        const std::string shown = text_of(p);
        if (*ext == "lock") {
            bool kept = false;
            std::error_code ec;
            if (lock_held(p)) {
                PV_DEBUG("Keeping lock file of a running download: {}", shown);
                return;
            }
            PV_INFO("Removing stale lock file: {}", shown);
            if (!remove_unheld_lock(p, kept, ec)) PV_WARN("Failed to remove lock file {}: {}", shown, ec.message());
        } else if (*ext == "part") {
            std::string stem = stem_of(raw);
            if (!base::utf8::is_valid(stem)) stem.clear();
            const std::uint64_t size = size_of(p);
            // A download still writing this blob keeps its partial file.
            const bool running = !stem.empty() && lock_held(blobs / (stem + ".lock"));
            if (!running && finished.count(stem)) {
                PV_INFO("Removing stale .part file ({} bytes, complete blob exists): {}", size, shown);
                std::error_code ec;
                fs::remove(p, ec);
                if (ec) PV_WARN("Failed to remove .part file {}: {}", shown, ec.message());
            } else {
                PV_DEBUG("Keeping .part file ({} bytes, no complete blob yet): {}", size, shown);
            }
        }
    });
}

void repair_hf_cache_symlinks(std::string_view model_id) {
    auto dir = model_cache_dir(model_id);
    if (!dir || !is_dir(*dir)) return;
    const fs::path blobs = *dir / "blobs", snapshots = *dir / "snapshots", refs = *dir / "refs";
    if (!is_dir(blobs) || !is_dir(snapshots)) return;

    // Only complete blobs: never a lock file or a download still in progress.
    std::vector<std::string> candidates;
    if (!for_each_entry(blobs, [&](const std::string& name, const fs::path& p) {
            const auto ext = extension_of(name);
            if (ext && (*ext == "lock" || *ext == "part")) return;
            if (is_regular(p)) candidates.push_back(name);
        }))
        return;
    if (candidates.empty()) return;

    std::vector<std::pair<std::string, fs::path>> revisions;
    if (!for_each_entry(snapshots, [&](const std::string& name, const fs::path& p) {
            if (is_dir(p)) revisions.emplace_back(name, p);
        }))
        return;

    for (const auto& [revision, snapshot] : revisions) {
        const bool listed = for_each_entry(snapshot, [&](const std::string& raw, const fs::path& entry) {
            if (resolves(entry)) return;
            // The blob the entry's link names; never a guess at another file.
            std::error_code ec;
            const fs::path target = fs::read_symlink(entry, ec);
            const std::string wanted = ec ? std::string() : target.filename().native();
            const bool found = !wanted.empty() && std::find(candidates.begin(), candidates.end(), wanted) != candidates.end();
            if (!found) {
                PV_WARN("repair_hf_cache_symlinks: broken symlink for '{}' but no matching blob found",
                        base::utf8::to_valid_lossy(raw));
                return;
            }
            const fs::path blob = blobs / wanted;
            if (!is_regular(blob)) return;
            fs::remove(entry, ec);
            PV_INFO("repair_hf_cache_symlinks: replacing broken symlink with copy: {} → {}", text_of(blob),
                    text_of(entry));
            fs::create_hard_link(blob, entry, ec);
            if (!ec) return;
            ec.clear();
            fs::copy_file(blob, entry, ec);
            if (ec) PV_WARN("repair_hf_cache_symlinks: failed to copy blob to snapshot: {}", ec.message());
        });
        if (!listed) continue;
        if (is_regular(refs / "main")) continue;
        std::error_code ec;
        fs::create_directories(refs, ec);
        try {
            base::write_file_atomic(refs / "main", revision);
            PV_INFO("repair_hf_cache_symlinks: created refs/main → {}", base::utf8::to_valid_lossy(revision));
        } catch (const std::exception& e) {
            PV_WARN("repair_hf_cache_symlinks: failed to write refs/main: {}", e.what());
        }
    }
}

}  // namespace velto::hf_cache
