#pragma once
// A fake model hub on 127.0.0.1 that serves repositories from a folder, for
// tests of the hub client and of the model loaders.
//
//     <root>/<org>/<name>/...   the files of model repository org/name
//
//     fake_hub::FakeHub hub({.root = dir});
//     auto api = hub::ApiBuilder::from_cache(hub::Cache(cache)).with_endpoint(hub.endpoint()).build();
//
// It answers the repository information request, HEAD and GET of
// "/<org>/<name>/resolve/<revision>/<file>" (ranges included) the way the
// public hub does: the commit in X-Repo-Commit, small files directly with
// their git blob id as ETag, files from `lfs_threshold` bytes on by a
// redirect to "/lfs/<sha256>" with X-Linked-Etag and X-Linked-Size. The
// commit is a digest of the repository's files, so it changes when they do.
// Switches make it fail, slow down, cut off or corrupt answers.

#include "platform/http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_hub {

struct Options {
    std::filesystem::path root;
    std::uint16_t port = 0;  // 0: any free port
    std::uint64_t lfs_threshold = 1024;
    // When set, every request must carry "Authorization: Bearer <token>" (401 otherwise).
    std::optional<std::string> required_token{};
};

struct RecordedRequest {
    std::string method;
    std::string target;
    http::HeaderMap headers;
};

class FakeHub {
public:
    explicit FakeHub(Options options);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:PORT"
    std::string endpoint() const;
    std::uint16_t port() const;

    // The commit that "main" of org/name stands for right now.
    std::string commit_of(const std::string& repo_id) const;

    // The next `count` requests whose target contains `target_part` are
    // answered with `status` (a negative count: all of them).
    void fail_with(int status, int count = -1, std::string target_part = "");
    // File bodies go out in pieces of `chunk` bytes with `delay` between them.
    void set_slow(std::chrono::milliseconds delay, std::size_t chunk = 4096);
    // The next `count` file bodies stop after `bytes` bytes and the connection
    // drops, though the full length was announced.
    void truncate_next(int count, std::uint64_t bytes);
    // The next `count` file bodies have their first byte changed.
    void corrupt_next(int count);
    // Extra names in every listing (to play a hostile hub).
    void add_listing_entry(std::string name);
    // Clears every switch above.
    void reset_switches();

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_hub
