#pragma once
// The hub cache on disk, laid out as the public hub's own tools lay it out:
//
//     <cache>/models--org--name/
//         refs/main                      the commit that "main" points to (no line break)
//         blobs/<etag>                   file contents, named by their digest
//         blobs/<etag>.part, .lock       while a download runs
//         snapshots/<commit>/<file>      relative links to ../../blobs/<etag>
//
// Reading it needs no network: files already in the cache are found here.

#include "platform/hub/repo.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// A relative path inside a repository that is safe to join to a local folder:
// not empty, no leading "/", no empty, "." or ".." component, no backslash or
// control character.
bool is_safe_repo_path(std::string_view path);

// A single name made of letters, digits, "-" and "_" (commit ids and etags).
bool is_safe_name(std::string_view name);

// The default cache folder: HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else
// HF_HOME/hub, else ~/.cache/huggingface/hub (unset or empty variables skipped).
std::filesystem::path default_cache_dir();

class CacheRepo;

class Cache {
public:
    explicit Cache(std::filesystem::path root) : root_(std::move(root)) {}
    static Cache from_env() { return Cache(default_cache_dir()); }

    const std::filesystem::path& path() const { return root_; }
    // The stored access token file: "token" beside the cache folder.
    std::filesystem::path token_path() const;
    // Its content without surrounding white space; nullopt when it cannot be read.
    std::optional<std::string> token() const;

    CacheRepo repo(const Repo& repo) const;

private:
    std::filesystem::path root_;
};

class CacheRepo {
public:
    CacheRepo(std::filesystem::path root, Repo repo) : root_(std::move(root)), repo_(std::move(repo)) {}

    const Repo& repo() const { return repo_; }
    std::filesystem::path folder() const { return root_ / repo_.folder_name(); }
    std::filesystem::path blobs() const { return folder() / "blobs"; }
    std::filesystem::path snapshots() const { return folder() / "snapshots"; }
    std::filesystem::path ref_path() const { return folder() / "refs" / repo_.revision(); }

    // The commit the revision stands for: the revision itself when it is a
    // 40-digit commit id, else the content of its ref file.
    std::optional<std::string> commit() const;
    // The file in the cache, found without any network request.
    std::optional<std::filesystem::path> get(std::string_view filename) const;

    std::filesystem::path blob_path(std::string_view etag) const { return blobs() / std::string(etag); }
    std::filesystem::path pointer_path(std::string_view commit, std::string_view filename) const {
        return snapshots() / std::string(commit) / std::string(filename);
    }
    // Records that the revision points to `commit` (written atomically).
    void create_ref(std::string_view commit) const;

private:
    std::filesystem::path root_;
    Repo repo_;
};

// Whether `text` is a full commit id (40 lower-case hexadecimal digits).
bool is_commit_hash(std::string_view text);

}  // namespace hub
