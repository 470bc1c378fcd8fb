#include "tools/fake_hub/fake_hub.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/strings.hpp"
#include "platform/http/server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace fake_hub {
namespace fs = std::filesystem;

namespace {

std::string hex_digest(const EVP_MD* md, std::string_view prefix, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

std::string sha256(std::string_view data) { return hex_digest(EVP_sha256(), "", data); }

std::string git_blob_id(std::string_view data) {
    const std::string header = fmt::format("blob {}", data.size()) + std::string(1, '\0');
    return hex_digest(EVP_sha1(), header, data);
}

struct RepoFile {
    std::string path;  // relative, "/" between folders
    std::string content;
    std::string sha256;
};

void error_answer(http::ServerResponse& res, int status, std::string_view code, std::string_view message) {
    res.status = status;
    res.headers.append("X-Error-Code", std::string(code));
    res.headers.append("X-Error-Message", std::string(message));
    res.set_body(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

struct FakeHub::Impl {
    Options options;
    http::Server server;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> log;
    struct Failure {
        int status;
        int count;
        std::string part;
    };
    std::vector<Failure> failures;
    std::chrono::milliseconds delay{0};
    std::size_t chunk = 4096;
    int truncate_count = 0;
    std::uint64_t truncate_bytes = 0;
    int corrupt_count = 0;
    std::vector<std::string> extra_entries;

    // The repository's files in name order; empty when there is no such repository.
    std::optional<std::vector<RepoFile>> load(const std::string& id) const {
        if (id.find("..") != std::string::npos) return std::nullopt;
        const fs::path dir = options.root / id;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        std::vector<RepoFile> files;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            RepoFile file;
            file.path = it->path().lexically_relative(dir).generic_string();
            file.content = base::read_file(it->path());
            file.sha256 = sha256(file.content);
            files.push_back(std::move(file));
        }
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return files;
    }

    static std::string commit_for(const std::vector<RepoFile>& files) {
        std::string manifest;
        for (const auto& f : files) manifest += f.path + '\0' + f.sha256 + '\n';
        return hex_digest(EVP_sha1(), "commit ", manifest);
    }

    // Records the request and applies a pending failure switch; true when answered.
    bool intercept(const http::ServerRequest& req, http::ServerResponse& res) {
        std::lock_guard lock(mutex);
        log.push_back({req.method, req.target, req.headers});
        if (options.required_token) {
            const auto auth = req.header("Authorization");
            if (!auth || *auth != "Bearer " + *options.required_token) {
                error_answer(res, 401, "GatedRepo", "Invalid credentials in Authorization header");
                return true;
            }
        }
        for (auto& f : failures) {
            if (f.count == 0 || req.target.find(f.part) == std::string::npos) continue;
            if (f.count > 0) --f.count;
            error_answer(res, f.status, "Injected", fmt::format("injected failure {}", f.status));
            return true;
        }
        return false;
    }

    bool revision_ok(const std::string& revision, const std::string& commit) const {
        return revision == "main" || revision == commit;
    }

    void listing(const std::string& id, const std::string& revision, http::ServerResponse& res) {
        const auto files = load(id);
        if (!files) return error_answer(res, 404, "RepoNotFound", "Repository not found");
        const std::string commit = commit_for(*files);
        if (!revision_ok(revision, commit)) return error_answer(res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& f : *files) siblings.push_back({{"rfilename", f.path}});
        {
            std::lock_guard lock(mutex);
            for (const auto& extra : extra_entries) siblings.push_back({{"rfilename", extra}});
        }
        const nlohmann::json body = {{"_id", commit.substr(0, 24)}, {"id", id},       {"modelId", id},
                                     {"sha", commit},              {"private", false}, {"siblings", siblings}};
        res.set_body(body.dump(), "application/json; charset=utf-8");
    }

    // Serves `content`, honouring a Range header and the body switches.
    void serve_content(const http::ServerRequest& req, http::ServerResponse& res, std::string content) {
        res.headers.append("Accept-Ranges", "bytes");
        const std::uint64_t total = content.size();
        std::uint64_t start = 0, end = total;  // [start, end)
        if (const auto range = req.header("Range"); range && range->starts_with("bytes=")) {
            const std::string spec(range->substr(6));
            const auto dash = spec.find('-');
            start = std::stoull(spec.substr(0, dash));
            if (dash + 1 < spec.size()) end = std::min<std::uint64_t>(total, std::stoull(spec.substr(dash + 1)) + 1);
            if (start >= total) {
                res.status = 416;
                res.headers.append("Content-Range", fmt::format("bytes */{}", total));
                return;
            }
            res.status = 206;
            res.headers.append("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, total));
        }
        std::uint64_t cut = end - start;
        std::chrono::milliseconds pause;
        std::size_t piece;
        {
            std::lock_guard lock(mutex);
            if (req.method != "HEAD" && corrupt_count > 0 && !content.empty()) {
                --corrupt_count;
                content[0] = static_cast<char>(content[0] ^ 0x5A);
            }
            if (req.method != "HEAD" && truncate_count > 0) {
                --truncate_count;
                cut = std::min(cut, truncate_bytes);
            }
            pause = delay;
            piece = std::max<std::size_t>(1, chunk);
        }
        std::string slice = content.substr(start, end - start);
        if (cut == slice.size() && pause.count() == 0) {
            res.set_body(std::move(slice), "application/octet-stream");
            return;
        }
        const std::size_t length = slice.size();
        res.set_stream(
            "application/octet-stream",
            [slice = std::move(slice), cut, pause, piece](http::BodyWriter& w) {
                for (std::size_t at = 0; at < cut; at += piece) {
                    if (!w.write(std::string_view(slice).substr(at, std::min<std::size_t>(piece, cut - at)))) return false;
                    if (pause.count() > 0 && !w.pause(pause)) return false;
                }
                return cut == slice.size();
            },
            length);
    }

    void resolve(const http::ServerRequest& req, http::ServerResponse& res, const std::string& id,
                 const std::string& revision, const std::string& path) {
        const auto files = load(id);
        if (!files) return error_answer(res, 404, "RepoNotFound", "Repository not found");
        const std::string commit = commit_for(*files);
        if (!revision_ok(revision, commit)) return error_answer(res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
        const auto file = std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.path == path; });
        if (file == files->end()) return error_answer(res, 404, "EntryNotFound", "Entry not found");
        res.headers.append("X-Repo-Commit", commit);
        if (file->content.size() >= options.lfs_threshold) {
            res.status = 302;
            res.headers.append("X-Linked-Etag", "\"" + file->sha256 + "\"");
            res.headers.append("X-Linked-Size", std::to_string(file->content.size()));
            res.headers.append("ETag", "\"" + git_blob_id(file->content) + "\"");
            res.headers.append("Location", server.url("/lfs/" + file->sha256));
            res.set_body("Found. Redirecting", "text/plain");
            return;
        }
        res.headers.append("ETag", "\"" + git_blob_id(file->content) + "\"");
        serve_content(req, res, file->content);
    }

    void lfs(const http::ServerRequest& req, http::ServerResponse& res, const std::string& sha) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(options.root, ec); !ec && it != fs::recursive_directory_iterator();
             ++it) {
            if (!it->is_regular_file()) continue;
            std::string content = base::read_file(it->path());
            if (sha256(content) != sha) continue;
            res.headers.append("ETag", "\"" + sha + "\"");
            return serve_content(req, res, std::move(content));
        }
        error_answer(res, 404, "EntryNotFound", "No such object");
    }
};

FakeHub::FakeHub(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    Impl* impl = impl_.get();
    auto& server = impl->server;
    server.route("GET", "/api/models/([^/]+/[^/]+)(?:/revision/(.+))?",
                 [impl](const http::ServerRequest& req, http::ServerResponse& res) {
                     if (impl->intercept(req, res)) return;
                     impl->listing(req.matches[1], req.matches[2].empty() ? "main" : req.matches[2], res);
                 });
    server.route("GET", "/lfs/([0-9a-f]{64})", [impl](const http::ServerRequest& req, http::ServerResponse& res) {
        if (impl->intercept(req, res)) return;
        impl->lfs(req, res, req.matches[1]);
    });
    server.route("GET", "/([^/]+/[^/]+)/resolve/([^/]+)/(.+)",
                 [impl](const http::ServerRequest& req, http::ServerResponse& res) {
                     if (impl->intercept(req, res)) return;
                     impl->resolve(req, res, req.matches[1], req.matches[2], req.matches[3]);
                 });
    server.route("*", ".*", [impl](const http::ServerRequest& req, http::ServerResponse& res) {
        if (impl->intercept(req, res)) return;
        error_answer(res, 404, "NotFound", "Not found");
    });
    server.bind(impl->options.port);
    server.start();
}

FakeHub::~FakeHub() { impl_->server.stop(); }

std::string FakeHub::endpoint() const { return impl_->server.url(); }
std::uint16_t FakeHub::port() const { return impl_->server.port(); }

std::string FakeHub::commit_of(const std::string& repo_id) const {
    const auto files = impl_->load(repo_id);
    if (!files) base::fail("no repository {} under {}", repo_id, impl_->options.root.string());
    return Impl::commit_for(*files);
}

void FakeHub::fail_with(int status, int count, std::string target_part) {
    std::lock_guard lock(impl_->mutex);
    impl_->failures.push_back({status, count, std::move(target_part)});
}

void FakeHub::set_slow(std::chrono::milliseconds delay, std::size_t chunk) {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = delay;
    impl_->chunk = chunk;
}

void FakeHub::truncate_next(int count, std::uint64_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->truncate_count = count;
    impl_->truncate_bytes = bytes;
}

void FakeHub::corrupt_next(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->corrupt_count = count;
}

void FakeHub::add_listing_entry(std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->extra_entries.push_back(std::move(name));
}

void FakeHub::reset_switches() {
    std::lock_guard lock(impl_->mutex);
    impl_->failures.clear();
    impl_->delay = std::chrono::milliseconds(0);
    impl_->truncate_count = 0;
    impl_->corrupt_count = 0;
    impl_->extra_entries.clear();
}

std::vector<RecordedRequest> FakeHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t FakeHub::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

void FakeHub::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace fake_hub
