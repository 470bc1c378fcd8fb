#include "platform/hub/api.hpp"

#include "platform/base/files.hpp"
#include "platform/base/scope_guard.hpp"
#include "platform/base/strings.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"
#include "platform/hub/blob_lock.hpp"
#include "platform/hub/digest.hpp"
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace hub {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "hub";
constexpr std::string_view kUserAgent = "pictova-hub/0.1";
using Clock = std::chrono::steady_clock;
}  // namespace

namespace detail {

struct ApiState {
    Cache cache{default_cache_dir()};
    std::optional<std::string> token;
    std::string endpoint;
    bool progress = false;
    ProgressCallback callback;
    int max_retries = 3;
    std::chrono::milliseconds retry_delay{500};
    std::optional<fs::path> ca_file;
    // One client that stops at redirects (to see where the hub sends us) and
    // one that follows them (for the download itself).
    std::optional<http::Client> direct;
    std::optional<http::Client> following;
};

}  // namespace detail

namespace {

using detail::ApiState;

std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (unreserved)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "scheme://host[:port]" of a URL.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto path = url.find('/', scheme_end + 3);
    return std::string(url.substr(0, path));
}

std::string normalize_etag(std::string_view etag) {
    std::string_view e = base::trim(etag);
    if (e.starts_with("W/")) e.remove_prefix(2);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    return std::string(e);
}

std::optional<std::uint64_t> parse_size(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool is_retryable_status(int status) { return status >= 500 || status == 429 || status == 408; }

Error status_error(const http::Response& response, const std::string& url) {
    const int status = response.status();
    std::string message = fmt::format("{}: status code {} ({})", url, status,
                                      http::reason_phrase(status).value_or("<unknown status code>"));
    if (auto detail = response.header("X-Error-Message")) message += fmt::format(": {}", *detail);
    return Error(std::move(message), status, is_retryable_status(status));
}

Error transport_error(const http::Error& e, const std::string& url) {
    return Error(fmt::format("request for {} failed: {}", url, e.what()), std::nullopt,
                 e.kind() != http::ErrorKind::Builder);
}

http::RequestBuilder hub_request(const ApiState& state, const http::Client& client, http::Method method,
                                 const std::string& url) {
    auto builder = client.request(method, url);
    // The token goes to the hub only, never to a storage host it redirects to.
    if (state.token && origin_of(url) == origin_of(state.endpoint)) builder.bearer_auth(*state.token);
    return builder;
}

template <typename F>
auto with_retries(const ApiState& state, std::string_view what, F attempt) {
    for (int tried = 0;; ++tried) {
        try {
            return attempt();
        } catch (const Error& e) {
            if (!e.retryable()) throw;
            if (tried >= state.max_retries) {
                if (tried == 0) throw;
                throw Error("Too many retries: " + std::string(e.what()), e.status(), false);
            }
            const auto delay = state.retry_delay * (1 << std::min(tried, 6));
            PV_WARN("{} failed ({}); trying again in {} ms", what, e.what(), delay.count());
            std::this_thread::sleep_for(delay);
        }
    }
}

struct FileMetadata {
    std::string commit;
    std::string etag;
    std::optional<std::uint64_t> size;
    std::string download_url;
};

FileMetadata file_metadata(const ApiState& state, std::string url, const std::string& filename) {
    for (int hops = 0; hops < 10; ++hops) {
        std::optional<http::Response> response;
        try {
            response.emplace(hub_request(state, *state.direct, http::Method::Head, url)
                                 .header("Accept-Encoding", "identity")
                                 .send());
        } catch (const http::Error& e) {
            throw transport_error(e, url);
        }
        const int status = response->status();
        const auto location = response->header("Location");
        if (status >= 300 && status < 400 && location && location->starts_with("/")) {
            // A renamed repository: follow it on the hub itself.
            url = origin_of(url) + std::string(*location);
            continue;
        }
        const bool redirected = status >= 300 && status < 400 && location;
        if (!http::is_success(status) && !redirected) throw status_error(*response, url);

        FileMetadata meta;
        meta.commit = std::string(response->header("X-Repo-Commit").value_or(""));
        auto etag = response->header("X-Linked-Etag");
        if (!etag) etag = response->header("ETag");
        meta.etag = etag ? normalize_etag(*etag) : "";
        meta.size = parse_size(response->header("X-Linked-Size"));
        if (!meta.size && !redirected) meta.size = parse_size(response->header("Content-Length"));
        meta.download_url = redirected ? std::string(*location) : url;
        if (meta.commit.empty() || meta.etag.empty())
            throw Error(fmt::format("The hub's answer for `{}` names no commit or no etag", filename));
        if (!is_safe_name(meta.commit)) throw Error(fmt::format("The hub named an invalid commit `{}`", meta.commit));
        if (!is_safe_name(meta.etag)) throw Error(fmt::format("The hub named an invalid etag `{}`", meta.etag));
        return meta;
    }
    throw Error(fmt::format("Too many redirects for {}", url));
}

std::optional<std::uint64_t> size_on_disk(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("Cannot write {}: {}", path.string(), std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Feeds the first `length` bytes of `path` to `digest`.
void hash_prefix(detail::Digest& digest, const fs::path& path, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    auto close_fd = base::on_scope_exit([fd] { ::close(fd); });
    std::string buffer(1 << 20, '\0');
    while (length > 0) {
        const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error(fmt::format("Cannot read {}: {}", path.string(), n < 0 ? std::strerror(errno) : "end of file"));
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        length -= static_cast<std::uint64_t>(n);
    }
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

class ProgressReporter {
public:
    ProgressReporter(const ApiState& state, std::string filename, std::optional<std::uint64_t> total)
        : on_(state.progress && state.callback), callback_(state.callback) {
        progress_.filename = std::move(filename);
        progress_.total = total;
    }
    void update(std::uint64_t downloaded, bool force = false) {
        if (!on_) return;
        progress_.downloaded = downloaded;
        const auto now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        callback_(progress_);
    }
    void done(std::uint64_t downloaded) {
        if (!on_) return;
        progress_.downloaded = downloaded;
        progress_.done = true;
        callback_(progress_);
    }

private:
    bool on_;
    ProgressCallback callback_;
    DownloadProgress progress_;
    Clock::time_point last_{};
};

// One attempt at bringing the blob into the cache; the partial file survives
// a failed attempt so that the next one resumes it.
void fetch_blob(const ApiState& state, const FileMetadata& meta, const std::string& filename, const fs::path& part,
                const fs::path& blob) {
    std::uint64_t offset = size_on_disk(part).value_or(0);
    if (meta.size && offset > *meta.size) {
        fs::remove(part);
        offset = 0;
    }
    const auto kind = detail::Digest::kind_of(meta.etag);
    auto make_digest = [&]() -> std::unique_ptr<detail::Digest> {
        if (!kind || (*kind == detail::Digest::Kind::GitBlob && !meta.size)) return nullptr;
        return std::make_unique<detail::Digest>(*kind, meta.size.value_or(0));
    };
    auto digest = make_digest();
    if (digest && offset > 0) hash_prefix(*digest, part, offset);

    ProgressReporter progress(state, filename, meta.size);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw Error(fmt::format("Cannot create {}: {}", part.string(), std::strerror(errno)));
    auto close_fd = base::on_scope_exit([fd] { ::close(fd); });
    auto restart = [&] {
        if (::ftruncate(fd, 0) != 0) throw Error(fmt::format("Cannot truncate {}: {}", part.string(), std::strerror(errno)));
        offset = 0;
        digest = make_digest();
    };

    const bool complete_already = meta.size && offset == *meta.size && offset > 0;
    if (!complete_already) {
        if (offset > 0) PV_DEBUG("Resuming {} at byte {}", filename, offset);
        std::optional<http::Response> response;
        try {
            auto request = hub_request(state, *state.following, http::Method::Get, meta.download_url)
                               .header("Accept-Encoding", "identity");
            if (offset > 0) request.header("Range", fmt::format("bytes={}-", offset));
            response.emplace(request.send());
        } catch (const http::Error& e) {
            throw transport_error(e, meta.download_url);
        }
        const int status = response->status();
        if (status == 416 && meta.size && offset == *meta.size) {
            // Nothing left to fetch.
        } else if (status == 206 || status == 200) {
            if (status == 200 && offset > 0) {
                PV_DEBUG("The server ignored the range for {}; starting over", filename);
                restart();
            }
            if (status == 206) {
                const auto range = response->header("Content-Range").value_or("");
                if (!range.starts_with(fmt::format("bytes {}-", offset))) {
                    restart();
                    throw Error(fmt::format("Unexpected range `{}` for {}", range, filename), std::nullopt, true);
                }
            }
            if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
                throw Error(fmt::format("Cannot seek in {}: {}", part.string(), std::strerror(errno)));
            progress.update(offset, true);
            try {
                while (auto chunk = response->read_chunk()) {
                    write_all(fd, *chunk, part);
                    if (digest) digest->update(*chunk);
                    offset += chunk->size();
                    progress.update(offset);
                }
            } catch (const http::Error& e) {
                ::fsync(fd);
                throw Error(fmt::format("Download of {} was cut off after {} bytes: {}", filename, offset, e.what()),
                            std::nullopt, true);
            }
        } else {
            if (status == 416) restart();
            throw status_error(*response, meta.download_url);
        }
    }
    if (::fsync(fd) != 0) throw Error(fmt::format("Cannot flush {}: {}", part.string(), std::strerror(errno)));
    if (meta.size && offset != *meta.size) {
        if (offset > *meta.size) restart();
        throw Error(fmt::format("Download of {} ended after {} of {} bytes", filename, offset, *meta.size), std::nullopt,
                    true);
    }
    if (!digest && kind) {
        // The size was not known up front: hash what was written.
        auto late = std::make_unique<detail::Digest>(*kind, offset);
        hash_prefix(*late, part, offset);
        digest = std::move(late);
    }
    if (digest) {
        const std::string actual = digest->finish();
        if (actual != meta.etag) {
            ::close(fd);
            close_fd.dismiss();
            fs::remove(part);
            throw Error(fmt::format("Downloaded {} does not match its digest: expected {}, got {}", filename, meta.etag,
                                    actual),
                        std::nullopt, true);
        }
    }
    if (::rename(part.c_str(), blob.c_str()) != 0)
        throw Error(fmt::format("Cannot move {} into place: {}", part.string(), std::strerror(errno)));
    sync_dir(blob.parent_path());
    progress.done(offset);
    PV_INFO("Downloaded {} ({} bytes)", filename, offset);
}

// Creates the folders from `base` down to `dir`, refusing to pass through a
// link or anything that is not a folder.
void create_real_dirs(const fs::path& base, const fs::path& dir) {
    fs::path current = base;
    for (const auto& part : dir.lexically_relative(base)) {
        current /= part;
        struct stat st{};
        if (::lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw Error(fmt::format("Refusing to write through {}: not a plain folder", current.string()));
            continue;
        }
        if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)
            throw Error(fmt::format("Cannot create {}: {}", current.string(), std::strerror(errno)));
    }
}

void link_pointer(const CacheRepo& cache, const std::string& commit, const std::string& filename, const std::string& etag) {
    const fs::path pointer = cache.pointer_path(commit, filename);
    create_real_dirs(cache.folder(), pointer.parent_path());
    std::string target;
    const auto depth = 2 + std::count(filename.begin(), filename.end(), '/');
    for (long i = 0; i < depth; ++i) target += "../";
    target += "blobs/" + etag;

    std::error_code ec;
    if (fs::is_symlink(pointer, ec)) {
        if (fs::read_symlink(pointer, ec) == target && !ec) return;
    }
    static std::atomic<unsigned> counter{0};
    const fs::path temp = pointer.parent_path() / fmt::format(".{}.link-{}-{}", pointer.filename().string(), ::getpid(),
                                                              counter.fetch_add(1));
    fs::remove(temp, ec);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
        // A file system without links: a copy of the blob stands in.
        fs::copy_file(cache.blob_path(etag), temp, fs::copy_options::overwrite_existing, ec);
        if (ec) throw Error(fmt::format("Cannot place {} in the snapshot: {}", filename, ec.message()));
    }
    if (::rename(temp.c_str(), pointer.c_str()) != 0) {
        const int error = errno;
        fs::remove(temp, ec);
        throw Error(fmt::format("Cannot place {} in the snapshot: {}", filename, std::strerror(error)));
    }
}

}  // namespace

// --- ApiBuilder ---

ApiBuilder::ApiBuilder() : state_(std::make_shared<ApiState>()) {
    state_->token = state_->cache.token();
    const char* endpoint = std::getenv("HF_ENDPOINT");
    state_->endpoint = endpoint && *endpoint ? endpoint : std::string(kDefaultEndpoint);
}

ApiBuilder ApiBuilder::from_cache(Cache cache) {
    ApiBuilder builder;
    builder.state_->cache = std::move(cache);
    builder.state_->token = builder.state_->cache.token();
    return builder;
}

ApiBuilder& ApiBuilder::with_progress(bool progress) {
    state_->progress = progress;
    return *this;
}
ApiBuilder& ApiBuilder::with_progress_callback(ProgressCallback callback) {
    state_->callback = std::move(callback);
    return *this;
}
ApiBuilder& ApiBuilder::with_token(std::optional<std::string> token) {
    state_->token = std::move(token);
    return *this;
}
ApiBuilder& ApiBuilder::with_cache_dir(fs::path dir) {
    state_->cache = Cache(std::move(dir));
    return *this;
}
ApiBuilder& ApiBuilder::with_endpoint(std::string endpoint) {
    state_->endpoint = std::move(endpoint);
    return *this;
}
ApiBuilder& ApiBuilder::with_max_retries(int retries) {
    state_->max_retries = std::max(0, retries);
    return *this;
}
ApiBuilder& ApiBuilder::with_retry_delay(std::chrono::milliseconds first_delay) {
    state_->retry_delay = first_delay;
    return *this;
}
ApiBuilder& ApiBuilder::with_ca_file(fs::path pem) {
    state_->ca_file = std::move(pem);
    return *this;
}

Api ApiBuilder::build() const {
    auto state = std::make_shared<ApiState>(*state_);
    while (state->endpoint.ends_with('/')) state->endpoint.pop_back();
    http::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(60);
    options.ca_file = state->ca_file;
    options.follow_redirects = false;
    state->direct.emplace(options);
    options.follow_redirects = true;
    state->following.emplace(options);
    return Api(std::move(state));
}

// --- Api ---

ApiRepo Api::repo(Repo repo) const { return ApiRepo(state_, std::move(repo)); }
ApiRepo Api::model(std::string id) const { return repo(Repo::model(std::move(id))); }
const Cache& Api::cache() const { return state_->cache; }
const std::string& Api::endpoint() const { return state_->endpoint; }

// --- ApiRepo ---

std::string ApiRepo::url(std::string_view filename) const {
    return fmt::format("{}/{}/resolve/{}/{}", state_->endpoint, repo_.url_path(), percent_encode(repo_.revision(), false),
                       percent_encode(filename, true));
}

RepoInfo ApiRepo::info() const {
    const std::string url = fmt::format("{}/{}/revision/{}", state_->endpoint, repo_.api_path(),
                                        percent_encode(repo_.revision(), false));
    const std::string body = with_retries(*state_, "Listing " + repo_.id(), [&] {
        try {
            auto response = hub_request(*state_, *state_->following, http::Method::Get, url).send();
            if (response.status() != 200) throw status_error(response, url);
            return response.bytes();
        } catch (const http::Error& e) {
            throw transport_error(e, url);
        }
    });
    RepoInfo info;
    try {
        const auto json = nlohmann::json::parse(body);
        if (json.contains("sha") && json["sha"].is_string()) info.sha = json["sha"].get<std::string>();
        for (const auto& sibling : json.at("siblings")) info.siblings.push_back({sibling.at("rfilename").get<std::string>()});
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("Invalid repository information for `{}`: {}", repo_.id(), e.what()));
    }
    for (const auto& sibling : info.siblings)
        if (!is_safe_repo_path(sibling.rfilename))
            throw Error(fmt::format("Refusing the listing of `{}`: the file name `{}` is not a safe relative path",
                                    repo_.id(), sibling.rfilename));
    return info;
}

fs::path ApiRepo::get(std::string_view filename) const {
    if (!is_safe_repo_path(filename)) throw Error(fmt::format("Invalid file name `{}`", filename));
    if (auto cached = state_->cache.repo(repo_).get(filename)) return *cached;
    return download(filename);
}

fs::path ApiRepo::download(std::string_view filename_view) const {
    const std::string filename(filename_view);
    if (!is_safe_repo_path(filename)) throw Error(fmt::format("Invalid file name `{}`", filename));
    const CacheRepo cache = state_->cache.repo(repo_);
    const std::string what = fmt::format("Fetching {} of {}", filename, repo_.id());

    const FileMetadata meta = with_retries(*state_, what, [&] { return file_metadata(*state_, url(filename), filename); });
    base::create_directories(cache.folder());
    create_real_dirs(cache.folder(), cache.blobs());
    if (meta.commit != repo_.revision() && cache.commit() != meta.commit) cache.create_ref(meta.commit);

    const fs::path pointer = cache.pointer_path(meta.commit, filename);
    const fs::path blob = cache.blob_path(meta.etag);
    std::error_code ec;
    if (!fs::is_regular_file(blob, ec)) {
        detail::BlobLock lock(fs::path(blob.string() + ".lock"));
        if (lock.waited()) PV_DEBUG("Waited for another download of {}", filename);
        if (!fs::is_regular_file(blob, ec)) {
            PV_INFO("Downloading {} of {}", filename, repo_.id());
            const fs::path part(blob.string() + ".part");
            with_retries(*state_, what, [&] { fetch_blob(*state_, meta, filename, part, blob); });
        }
    }
    link_pointer(cache, meta.commit, filename, meta.etag);
    return pointer;
}

}  // namespace hub
