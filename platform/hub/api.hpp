#pragma once
// The hub client: repository listings and file downloads into the hub cache.
//
//     hub::Api api = hub::ApiBuilder::from_cache(hub::Cache(cache_dir))
//                        .with_token(token)          // std::nullopt: anonymous
//                        .with_progress(true)
//                        .build();
//     hub::ApiRepo repo = api.repo(hub::Repo::with_revision("org/name", hub::RepoType::Model, "main"));
//     hub::RepoInfo info = repo.info();              // the repository's files
//     std::filesystem::path config = repo.get("config.json");
//
// `get` answers from the cache without any request when the file is there,
// and otherwise downloads it: into "blobs/<etag>.part" under a per-blob lock,
// checked against the digest the hub announces, renamed to "blobs/<etag>",
// then linked from "snapshots/<commit>/<file>". Interrupted downloads resume.
// The access token is sent to the hub only and never logged.

#include "platform/hub/cache.hpp"
#include "platform/hub/error.hpp"
#include "platform/hub/repo.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

struct Sibling {
    std::string rfilename;  // relative to the repository root, "/" between folders
};

struct RepoInfo {
    std::string sha;  // the commit the revision points to
    std::vector<Sibling> siblings;
};

struct DownloadProgress {
    std::string filename;
    std::uint64_t downloaded = 0;           // bytes in the cache so far, resumed ones included
    std::optional<std::uint64_t> total;     // when the hub announced the size
    bool done = false;
};

using ProgressCallback = std::function<void(const DownloadProgress&)>;

namespace detail {
struct ApiState;
}

class ApiRepo;

class Api {
public:
    ApiRepo repo(Repo repo) const;
    ApiRepo model(std::string id) const;

    const Cache& cache() const;
    const std::string& endpoint() const;

private:
    friend class ApiBuilder;
    explicit Api(std::shared_ptr<const detail::ApiState> state) : state_(std::move(state)) {}
    std::shared_ptr<const detail::ApiState> state_;
};

class ApiBuilder {
public:
    // The default cache (default_cache_dir()) and its stored token.
    ApiBuilder();
    // The given cache and the token stored beside it (Cache::token()).
    static ApiBuilder from_cache(Cache cache);

    // Download progress goes to the progress callback only when this is on.
    ApiBuilder& with_progress(bool progress);
    ApiBuilder& with_progress_callback(ProgressCallback callback);
    // Replaces the token; nullopt means anonymous access.
    ApiBuilder& with_token(std::optional<std::string> token);
    ApiBuilder& with_cache_dir(std::filesystem::path dir);
    // The hub's address; by default the HF_ENDPOINT setting, else the public hub.
    ApiBuilder& with_endpoint(std::string endpoint);
    // Retries after a failure that may pass (network, 5xx, cut-off or corrupted
    // download); 3 by default, with a delay that doubles from `first_delay`.
    ApiBuilder& with_max_retries(int retries);
    ApiBuilder& with_retry_delay(std::chrono::milliseconds first_delay);
    // Trust only these root certificates (tests with a local TLS hub).
    ApiBuilder& with_ca_file(std::filesystem::path pem);

    Api build() const;

private:
    std::shared_ptr<detail::ApiState> state_;
};

class ApiRepo {
public:
    // The repository information request: the commit and the files. A listing
    // naming a file that is no safe relative path is refused whole.
    RepoInfo info() const;
    // The local path of the file, from the cache when it is there (no request),
    // else downloaded first.
    std::filesystem::path get(std::string_view filename) const;
    // Asks the hub for the file's current version and fetches it when the
    // cache lacks it.
    std::filesystem::path download(std::string_view filename) const;
    // The file's address on the hub.
    std::string url(std::string_view filename) const;

    const Repo& repo() const { return repo_; }

private:
    friend class Api;
    ApiRepo(std::shared_ptr<const detail::ApiState> state, Repo repo) : state_(std::move(state)), repo_(std::move(repo)) {}
    std::shared_ptr<const detail::ApiState> state_;
    Repo repo_;
};

}  // namespace hub
