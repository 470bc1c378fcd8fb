#pragma once
// A model's files by model id: a local folder when one exists at that path,
// else the hub repository through the hub client (listings kept in the hub
// cache per repository and revision).

#include "platform/base/error.hpp"
#include "platform/hub/api.hpp"
#include "platform/hub/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::hf {

// The hub cache location every loader's hub client starts from; the first
// offer of the process wins.
void offer_process_hub_cache(const std::filesystem::path& location);
// The location offered first, or the hub client's default.
std::filesystem::path process_hub_cache();

// A hub client from `process_hub_cache()` with `token` (nothing or empty:
// anonymous), download progress when `progress`, and the cache directory of
// `hf_hub_cache_dir()` when there is one.
hub::Api build_hub_client(const std::optional<std::string>& token, bool progress);

// Whether `model_id` names an existing local path.
bool is_local_model(const std::string& model_id);

// The handle of model repository `model_id` at `revision`, or nothing for a
// local model (its files need no hub).
using ModelRepo = std::optional<hub::ApiRepo>;
ModelRepo open_model_repo(const hub::Api& api, const std::string& model_id, const std::string& revision);

// The file names of the model: the entries of a local folder, else the hub's
// listing (cached in "<id with - for />@<revision>_repo_list.json").
// A failed hub listing is an error when `should_error` or for HTTP 401, 403
// and 404; otherwise a warning and an empty list.
std::vector<std::string> list_model_repo_files(const ModelRepo& repo, const std::string& model_id,
                                               bool should_error);

// The local path of one file of the model.
std::filesystem::path get_model_repo_file(const ModelRepo& repo, const std::string& model_id,
                                          const std::string& file);

// The HTTP status named by "status code <digits>" in the error's text.
std::optional<std::uint16_t> hub_error_status(const std::string& error_text);

// The message of a failed hub access.
base::Error hub_access_error(const std::string& model_id, const std::optional<std::string>& file,
                             const std::string& error_text, std::optional<std::uint16_t> status);

// The list file of a model at a revision inside `cache_dir`.
std::filesystem::path repo_list_path(const std::filesystem::path& cache_dir, const std::string& model_id,
                                     const std::string& revision);

}  // namespace velto_nimbrel_core::pipeline::hf
