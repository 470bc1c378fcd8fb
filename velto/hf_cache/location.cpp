// Where the hub cache is, how a repository maps to its folder, how big a
// folder is, and the scan of the cached catalogue models.

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto/hf_cache/fs_util.hpp"
#include "velto/hf_cache/hf_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace velto::hf_cache {

namespace {

constexpr std::string_view kLogTarget = "velto::hf_cache";
using namespace detail;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !base::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> home_dir() {
    if (auto home = env_text("HOME")) return fs::path(*home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

bool usable(const fs::path& candidate) {
    std::error_code ec;
    fs::create_directories(candidate, ec);
    return is_dir(candidate);
}

// Lower-cases every code point that has a simple lower-case form.
std::string lower(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = base::utf8::decode(text, pos);
        if (!cp) {
            out += text[pos++];
            continue;
        }
        char32_t c = *cp;
        if (c < 0x80) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
        else c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
        base::utf8::append(out, c);
    }
    return out;
}

struct Walk {
    std::set<std::pair<dev_t, ino_t>> seen;

    std::uint64_t dir(const fs::path& d) {
        std::uint64_t total = 0;
        for_each_entry(d, [&](const std::string&, const fs::path& p) {
            struct stat st{};
            if (::stat(p.c_str(), &st) != 0) return;  // broken link or vanished entry
            if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // reached before: once only
            if (S_ISDIR(st.st_mode))
                total += dir(p);
            else
                total += static_cast<std::uint64_t>(st.st_size);
        });
        return total;
    }
};

}  // namespace

std::optional<fs::path> resolve_hf_cache_dir() {
    if (auto v = env_text("HUGGINGFACE_HUB_CACHE"); v && usable(*v)) return fs::path(*v);
    if (auto v = env_text("HF_HOME"); v && usable(fs::path(*v) / "hub")) return fs::path(*v) / "hub";
    if (auto home = home_dir()) {
        fs::path candidate = *home / ".cache" / "huggingface" / "hub";
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string model_folder_name(std::string_view model_id) {
    std::string out = "models--";
    for (char c : model_id) {
        if (c == '/')
            out += "--";
        else
            out += c;
    }
    return out;
}

std::optional<fs::path> model_cache_dir(std::string_view model_id) {
    auto cache = resolve_hf_cache_dir();
    if (!cache) return std::nullopt;
    return *cache / model_folder_name(model_id);
}

std::vector<std::string> list_snapshot_revisions(const fs::path& model_dir) {
    std::vector<std::string> out;
    const fs::path snapshots = model_dir / "snapshots";
    if (!is_dir(snapshots)) return out;
    for_each_entry(snapshots, [&](const std::string& name, const fs::path& p) {
        if (is_dir(p) && base::utf8::is_valid(name)) out.push_back(name);
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t dir_size_recursive(const fs::path& dir) {
    Walk walk;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) walk.seen.insert({st.st_dev, st.st_ino});
    return walk.dir(dir);
}

std::string format_size(std::uint64_t n) {
    constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    const double d = static_cast<double>(n);
    if (n < KB) return fmt::format("{} B", n);
    if (n < MB) return fmt::format("{:.0f} KB", d / KB);
    if (n < GB) return fmt::format("{:.1f} MB", d / MB);
    if (n < TB) return fmt::format("{:.2f} GB", d / GB);
    return fmt::format("{:.2f} TB", d / TB);
}

LocalModelList scan_hf_cache(const RepoOwners& owners) {
    LocalModelList list;
    list.total_size_display = "0 B";
    auto cache = resolve_hf_cache_dir();
    if (!cache) {
        PV_DEBUG("HuggingFace cache directory not found.");
        return list;
    }
    list.cache_path = text_of(*cache);
    PV_DEBUG("Scanning HuggingFace cache at: {}", list.cache_path);
    std::error_code ec;
    fs::directory_iterator probe(*cache, ec);
    if (ec) {
        PV_WARN("Failed to read HuggingFace cache directory: {}", ec.message());
        return list;
    }
    constexpr std::string_view prefix = "models--";
    for_each_entry(*cache, [&](const std::string& name, const fs::path& p) {
        if (!is_dir(p) || !base::utf8::is_valid(name) || name.rfind(prefix, 0) != 0) return;
        const std::string rest = name.substr(prefix.size());
        LocalModel m;
        if (auto sep = rest.find("--"); sep != std::string::npos) {
            m.org = rest.substr(0, sep);
            m.name = rest.substr(sep + 2);
            m.model_id = m.org + "/" + m.name;
        } else {
            m.model_id = m.name = rest;
        }
        m.size_bytes = dir_size_recursive(p);
        m.size_display = format_size(m.size_bytes);
        m.path = text_of(p);
        m.revisions = list_snapshot_revisions(p);
        if (is_supported_model(m.model_id, owners)) list.models.push_back(std::move(m));
    });
    std::stable_sort(list.models.begin(), list.models.end(),
                     [](const LocalModel& a, const LocalModel& b) { return lower(a.model_id) < lower(b.model_id); });
    for (const auto& m : list.models) list.total_size_bytes += m.size_bytes;
    list.total_size_display = format_size(list.total_size_bytes);
    PV_DEBUG("Found {} local HuggingFace model(s), total size: {}", list.models.size(), list.total_size_display);
    return list;
}

const json::Record<LocalModel>& json_description(const LocalModel*) {
    static const json::Record<LocalModel> r("LocalModel", {
        json::field("model_id", &LocalModel::model_id),
        json::field("org", &LocalModel::org),
        json::field("name", &LocalModel::name),
        json::field("size_bytes", &LocalModel::size_bytes),
        json::field("size_display", &LocalModel::size_display),
        json::field("path", &LocalModel::path),
        json::field("revisions", &LocalModel::revisions),
    });
    return r;
}

const json::Record<LocalModelList>& json_description(const LocalModelList*) {
    static const json::Record<LocalModelList> r("LocalModelList", {
        json::field("models", &LocalModelList::models),
        json::field("cache_path", &LocalModelList::cache_path),
        json::field("total_size_bytes", &LocalModelList::total_size_bytes),
        json::field("total_size_display", &LocalModelList::total_size_display),
    });
    return r;
}

std::string to_json(const LocalModelList& list) { return json::write(json::kind<LocalModelList>(), list); }

}  // namespace velto::hf_cache
