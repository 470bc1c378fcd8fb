#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"

#include "platform/base/files.hpp"
#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hf.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace velto_nimbrel_core::pipeline::hf {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::hf";
namespace fs = std::filesystem;

std::mutex cache_cell_mutex;
std::optional<fs::path> cache_cell;

std::optional<std::vector<std::string>> read_list_file(const fs::path& path) {
    std::string text;
    try {
        text = base::read_file(path);
    } catch (const std::exception& e) {
        PV_WARN("Could not read Hugging Face repo cache file `{}`: {}", path.string(), e.what());
        return std::nullopt;
    }
    try {
        const auto doc = nlohmann::json::parse(text);
        if (!doc.is_object()) throw std::runtime_error("expected an object");
        if (!doc.contains("files")) throw std::runtime_error("missing field `files`");
        return doc.at("files").get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        PV_WARN("Could not parse Hugging Face repo cache file `{}`: {}", path.string(), e.what());
        return std::nullopt;
    }
}

void write_list_file(const fs::path& path, const std::vector<std::string>& files) {
    std::string text;
    try {
        text = nlohmann::ordered_json{{"files", files}}.dump(2);
    } catch (const std::exception& e) {
        PV_WARN("Could not serialize Hugging Face repo cache for `{}`: {}", path.string(), e.what());
        return;
    }
    try {
        base::write_file_atomic(path, text);
        PV_INFO("Write to cache file `{}`", path.string());
    } catch (const std::exception& e) {
        PV_WARN("Could not write Hugging Face repo cache file `{}`: {}", path.string(), e.what());
    }
}

std::optional<std::uint16_t> status_of(const std::exception& e) {
    if (const auto* h = dynamic_cast<const hub::Error*>(&e); h && h->status() && *h->status() >= 0 &&
                                                              *h->status() <= 0xFFFF)
        return static_cast<std::uint16_t>(*h->status());
    return hub_error_status(e.what());
}

}  // namespace

void offer_process_hub_cache(const fs::path& location) {
    std::lock_guard lock(cache_cell_mutex);
    if (!cache_cell) cache_cell = location;
}

fs::path process_hub_cache() {
    {
        std::lock_guard lock(cache_cell_mutex);
        if (cache_cell) return *cache_cell;
    }
    return hub::default_cache_dir();
}

hub::Api build_hub_client(const std::optional<std::string>& token, bool progress) {
    auto builder = hub::ApiBuilder::from_cache(hub::Cache(process_hub_cache()));
    builder.with_progress(progress);
    builder.with_token(token && !token->empty() ? token : std::nullopt);
    if (auto dir = hf_hub_cache_dir()) builder.with_cache_dir(*dir);
    return builder.build();
}

bool is_local_model(const std::string& model_id) {
    std::error_code ec;
    return !model_id.empty() && fs::exists(model_id, ec);
}

ModelRepo open_model_repo(const hub::Api& api, const std::string& model_id, const std::string& revision) {
    if (is_local_model(model_id)) return std::nullopt;
    return api.repo(hub::Repo::with_revision(model_id, hub::RepoType::Model, revision));
}

fs::path repo_list_path(const fs::path& cache_dir, const std::string& model_id, const std::string& revision) {
    return cache_dir / (base::replace_all(model_id, "/", "-") + "@" + base::replace_all(revision, "/", "-") +
                        "_repo_list.json");
}

std::vector<std::string> list_model_repo_files(const ModelRepo& repo, const std::string& model_id,
                                               bool should_error) {
    if (is_local_model(model_id)) {
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(model_id, ec);
        if (ec) throw base::Error(fmt::format("Cannot list local model directory `{}`: {}", model_id, ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (!name.empty() && base::utf8::is_valid(name)) names.push_back(name);
        }
        return names;
    }
    if (!repo) base::panic("no hub repository handle for a model id that is no local path");
    const fs::path list = repo_list_path(hf_hub_cache_dir().value_or("."), model_id, repo->repo().revision());
    std::error_code ec;
    if (fs::exists(list, ec)) {
        if (auto files = read_list_file(list)) {
            PV_INFO("Read from cache file `{}`", list.string());
            return *files;
        }
    }
    try {
        std::vector<std::string> names;
        for (const auto& sibling : repo->info().siblings) names.push_back(sibling.rfilename);
        write_list_file(list, names);
        return names;
    } catch (const hub::Error& e) {
        const auto status = status_of(e);
        if (!should_error && !(status && (*status == 401 || *status == 403 || *status == 404))) {
            PV_WARN("Could not get directory listing from Hugging Face for `{}`: {}", model_id, e.what());
            return {};
        }
        throw hub_access_error(model_id, std::nullopt, e.what(), status);
    }
}

fs::path get_model_repo_file(const ModelRepo& repo, const std::string& model_id, const std::string& file) {
    if (is_local_model(model_id)) {
        const fs::path joined = fs::path(model_id) / file;
        std::error_code ec;
        if (!fs::exists(joined, ec))
            throw base::Error(fmt::format("File `{}` was not found at local model path `{}`.", file, model_id));
        PV_INFO("Loading `{}` locally at `{}`", file, joined.string());
        return joined;
    }
    if (!repo) base::panic("no hub repository handle for a model id that is no local path");
    try {
        return repo->get(file);
    } catch (const hub::Error& e) {
        throw hub_access_error(model_id, file, e.what(), status_of(e));
    }
}

std::optional<std::uint16_t> hub_error_status(const std::string& error_text) {
    std::string_view text = error_text;
    constexpr std::string_view kRetries = "Too many retries: ";
    while (text.substr(0, kRetries.size()) == kRetries) text.remove_prefix(kRetries.size());
    const auto at = text.find("status code ");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = at + 12;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[pos++] - '0');
        if (value > 0xFFFF) return std::nullopt;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

base::Error hub_access_error(const std::string& model_id, const std::optional<std::string>& file,
                             const std::string& error_text, std::optional<std::uint16_t> status) {
    const std::string part = file ? fmt::format(" while fetching `{}`", *file) : std::string();
    if (status && (*status == 401 || *status == 403))
        return base::Error(fmt::format(
            "Could not access `{}` on Hugging Face (HTTP {}){}. You may need to run `nimbrel login` or set HF_TOKEN.",
            model_id, *status, part));
    if (status && *status == 404)
        return base::Error(fmt::format("Model `{}` was not found or is not accessible on Hugging Face (HTTP 404){}. "
                                       "Check the model ID and your access token.",
                                       model_id, part));
    if (status)
        return base::Error(
            fmt::format("Failed to access `{}` on Hugging Face (HTTP {}){}: {}", model_id, *status, part, error_text));
    return base::Error(fmt::format("Failed to access `{}` on Hugging Face{}: {}", model_id, part, error_text));
}

}  // namespace velto_nimbrel_core::pipeline::hf
