#include "velto-nimbrel-core/pipeline/multimodal/paths.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::multimodal";
namespace fs = std::filesystem;

std::vector<fs::path> discover_uqff_shards(MultimodalLoader& loader, const std::vector<fs::path>& specified,
                                           bool silent) {
    std::optional<utils::TokenSource> source;
    {
        auto slot = loader.token_source.read();
        source = *slot;
    }
    std::optional<std::string> revision;
    {
        auto slot = loader.revision.read();
        revision = *slot;
    }
    return normal::resolve_uqff_files(loader.model_id(), source, revision, specified, silent, kLogTarget);
}

}  // namespace

std::vector<std::string> paths_to_strings(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const fs::path& p : paths) out.push_back(p.string());
    return out;
}

LocalModelPaths resolve_multimodal_model_paths(MultimodalLoader& loader, const std::optional<std::string>& revision,
                                               const utils::TokenSource& token_source, bool silent) {
    const std::string id = loader.model_id();
    const MultimodalLoaderSettings& settings = loader.settings();
    normal::ModelFileRequest request{id, loader.tokenizer_json(), loader.chat_template(),
                                     loader.hf_cache_path().value_or(hub::default_cache_dir()), kLogTarget};
    request.weight_files = [&](const std::string& effective, const hf::ModelRepo& repo) {
        return paths::find_weight_files(effective, token_source, std::nullopt, std::nullopt, repo, id,
                                        settings.from_uqff.has_value());
    };
    request.adapter_files = [&](const std::string&) -> normal::AdapterPaths {
        if (loader.xlora_model_id() || loader.lora_adapter_ids())
            throw base::Error("LoRA and X-LoRA adapter files cannot be loaded by this build yet.");
        return {};
    };
    LocalModelPaths paths = normal::resolve_model_files(request, revision, token_source, silent);

    *loader.token_source.write() = token_source;
    *loader.revision.write() = revision;
    if (settings.from_uqff) {
        std::vector<fs::path> shards = discover_uqff_shards(loader, *settings.from_uqff, silent);
        *loader.uqff_files.write() = std::move(shards);
    }
    return paths;
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
