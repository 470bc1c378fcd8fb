#pragma once
// The Hugging Face hub cache as the application reads and tidies it:
//
//     <cache>/models--org--name/refs/main        the main branch's revision
//                              /blobs/<digest>   contents (.part and .lock while downloading)
//                              /snapshots/<rev>/<file>   links to the blobs
//
// The cache is HUGGINGFACE_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub.
// Nothing here reports an error to its caller except `delete_local_model`:
// problems become log records under "velto::hf_cache".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::hf_cache {

// The owner namespaces of the catalogue's GGUF repositories (settings of the build).
struct RepoOwners {
    std::string gguf;      // GGUF_REPO_OWNER
    std::string deepseek;  // DEEPSEEK_GGUF_REPO_OWNER
};

struct LocalModel {
    std::string model_id;
    std::string org;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::string size_display;
    std::string path;
    std::vector<std::string> revisions;
};

struct LocalModelList {
    std::vector<LocalModel> models;
    std::string cache_path;
    std::uint64_t total_size_bytes = 0;
    std::string total_size_display;
};

struct ModelCatalogueEntry {
    std::string model_id;
    std::string name;
    std::string org;
    std::string description;
    std::uint64_t expected_size_bytes = 0;
};

struct SupportedModel {
    std::string model_id;
    std::string name;
    std::string org;
    std::string description;
    bool is_downloaded = false;
    bool is_incomplete = false;
    std::uint64_t local_size_bytes = 0;
    std::string local_size_display;
    std::uint64_t expected_size_bytes = 0;
    std::string expected_size_display;
};

// Location and measurement.
std::optional<std::filesystem::path> resolve_hf_cache_dir();
std::string model_folder_name(std::string_view model_id);
std::optional<std::filesystem::path> model_cache_dir(std::string_view model_id);
std::vector<std::string> list_snapshot_revisions(const std::filesystem::path& model_dir);
// Bytes under `dir`, links followed; every file and folder is counted once,
// however many links reach it, and link cycles end the descent.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);
std::string format_size(std::uint64_t bytes);

// The catalogue.
std::vector<ModelCatalogueEntry> supported_model_catalogue(const RepoOwners& owners);
bool is_supported_model(std::string_view model_id, const RepoOwners& owners);
std::vector<SupportedModel> list_supported_models(const RepoOwners& owners);
LocalModelList scan_hf_cache(const RepoOwners& owners);
// Removes the model's folder without following links; throws base::Error.
void delete_local_model(std::string_view model_id);

// Before a model build.
void diagnose_hf_cache(std::string_view model_id);
void clean_stale_cache_files(std::string_view model_id);
void repair_hf_cache_symlinks(std::string_view model_id);

// The JSON forms sent to the page (keys in field order).
std::string to_json(const LocalModelList& list);
std::string to_json(const std::vector<SupportedModel>& models);  // {"models":[...]}

}  // namespace velto::hf_cache
