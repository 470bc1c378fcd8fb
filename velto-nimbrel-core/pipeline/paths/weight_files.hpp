#pragma once
// The weight files of a model: the named files of a quantised model's
// repository, or the files of the model's own listing that look like weights
// (safetensors before PyTorch checkpoints before a UQFF residual file).

#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::pipeline::paths {

std::vector<std::filesystem::path> find_weight_files(
    std::string revision, const utils::TokenSource& token_source, const std::optional<std::string>& quantized_model_id,
    const std::optional<std::vector<std::string>>& quantized_filenames, const hf::ModelRepo& repo,
    const std::string& model_id, bool loading_uqff);

// The names of a listing chosen as weights, in listing order.
std::vector<std::string> select_weight_files(const std::vector<std::string>& listing, bool loading_uqff);

// The last "/"-separated component of each name, viewing into it; empty for
// a name ending in "/".
std::vector<std::string_view> repo_file_base_names(const std::vector<std::string>& names);

// A handle of `repo_id` at `revision` on a fresh hub client.
hf::ModelRepo open_model_repo(const std::string& repo_id, const std::string& revision,
                             const utils::TokenSource& token_source);

}  // namespace velto_nimbrel_core::pipeline::paths
