#pragma once
// The files of a multimodal model, found in its hub repository (through the
// hub cache) or in the local folder its model id names, and the UQFF shards
// of its artefacts.

#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
class MultimodalLoader;
}

namespace velto_nimbrel_core::pipeline::multimodal {

using normal::LocalModelPaths;

// Each path's text form, in order.
std::vector<std::string> paths_to_strings(const std::vector<std::filesystem::path>& paths);

// Every file the model needs; writes the loader's token-source and revision
// slots, and with `from_uqff` its UQFF slot. Throws base::Error (the slots
// stay as they were when the files cannot be resolved).
LocalModelPaths resolve_multimodal_model_paths(MultimodalLoader& loader, const std::optional<std::string>& revision,
                                               const utils::TokenSource& token_source, bool silent);

}  // namespace velto_nimbrel_core::pipeline::multimodal
