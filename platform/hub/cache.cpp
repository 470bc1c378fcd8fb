#include "platform/hub/cache.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/strings.hpp"

#include <cstdlib>
#include <system_error>

namespace hub {
namespace fs = std::filesystem;

bool is_safe_repo_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_safe_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

bool is_commit_hash(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}
}  // namespace

fs::path default_cache_dir() {
    if (auto v = env("HF_HUB_CACHE")) return *v;
    if (auto v = env("HUGGINGFACE_HUB_CACHE")) return *v;
    if (auto v = env("HF_HOME")) return fs::path(*v) / "hub";
    const fs::path home = env("HOME").value_or(".");
    return home / ".cache" / "huggingface" / "hub";
}

fs::path Cache::token_path() const { return root_.parent_path() / "token"; }

std::optional<std::string> Cache::token() const {
    try {
        return std::string(base::trim(base::read_file(token_path())));
    } catch (const base::Error&) {
        return std::nullopt;
    }
}

CacheRepo Cache::repo(const Repo& repo) const { return CacheRepo(root_, repo); }

std::optional<std::string> CacheRepo::commit() const {
    if (is_commit_hash(repo_.revision())) return repo_.revision();
    try {
        const std::string commit(base::trim(base::read_file(ref_path())));
        if (!is_safe_name(commit)) return std::nullopt;
        return commit;
    } catch (const base::Error&) {
        return std::nullopt;
    }
}

std::optional<fs::path> CacheRepo::get(std::string_view filename) const {
    if (!is_safe_repo_path(filename)) return std::nullopt;
    const auto commit_id = commit();
    if (!commit_id) return std::nullopt;
    const fs::path pointer = pointer_path(*commit_id, filename);
    std::error_code ec;
    if (!fs::is_regular_file(pointer, ec)) return std::nullopt;  // follows the link to its blob
    return pointer;
}

void CacheRepo::create_ref(std::string_view commit) const {
    const fs::path path = ref_path();
    base::create_directories(path.parent_path());
    base::write_file_atomic(path, commit);
}

}  // namespace hub
