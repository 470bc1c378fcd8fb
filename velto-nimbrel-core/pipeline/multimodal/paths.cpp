#include "velto-nimbrel-core/pipeline/multimodal/paths.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::multimodal";
namespace fs = std::filesystem;

bool listed(const std::vector<std::string>& files, std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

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
    const auto token = utils::resolve_hf_token(source.value_or(utils::TokenSource{utils::TokenSource::NoToken{}}));
    const hub::Api api = hf::build_hub_client(token, !silent);
    const std::string& id = loader.model_id();
    const hf::ModelRepo repo = hf::open_model_repo(api, id, revision.value_or("main"));
    std::vector<std::string> files;
    try {
        files = hf::list_model_repo_files(repo, id, false);
    } catch (const base::Error&) {
        // An unlisted repository keeps the names as given.
    }
    const std::vector<std::string> entries = paths_to_strings(specified);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& name : normal::resolve_uqff_shorthands(entries, files))
        for (auto& shard : normal::expand_uqff_shards(name, files))
            if (seen.insert(shard).second) names.push_back(std::move(shard));
    if (names.size() > entries.size())
        PV_INFO("Auto-discovered {} UQFF shard files (from {} specified)", names.size(), entries.size());
    std::vector<fs::path> out;
    for (const auto& name : names) out.push_back(hf::get_model_repo_file(repo, id, name));
    return out;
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
    hf::offer_process_hub_cache(loader.hf_cache_path().value_or(hub::default_cache_dir()));
    const hub::Api api = hf::build_hub_client(utils::resolve_hf_token(token_source), !silent);
    const std::string effective = revision.value_or("main");
    const hf::ModelRepo repo = hf::open_model_repo(api, id, effective);
    const std::vector<std::string> files = hf::list_model_repo_files(repo, id, false);
    const auto fetch = [&](const std::string& name) { return hf::get_model_repo_file(repo, id, name); };
    const MultimodalLoaderSettings& settings = loader.settings();

    LocalModelPaths paths;
    if (loader.tokenizer_json()) {
        PV_INFO("Using tokenizer.json at `{}`", *loader.tokenizer_json());
        paths.tokenizer_filename = *loader.tokenizer_json();
    } else if (listed(files, "tokenizer.json")) {
        PV_INFO("Loading `tokenizer.json` at `{}`", id);
        paths.tokenizer_filename = fetch("tokenizer.json");
    } else if (listed(files, "tekken.json")) {
        PV_INFO("Loading `tekken.json` (Mistral tokenizer) at `{}`", id);
        paths.tokenizer_filename = fetch("tekken.json");
    } else {
        PV_INFO("Loading `tokenizer.json` at `{}`", id);
        paths.tokenizer_filename = fetch("tokenizer.json");
    }

    if (listed(files, "params.json")) {
        PV_INFO("Loading `params.json` (Mistral config) at `{}`", id);
        paths.config_filename = fetch("params.json");
    } else {
        PV_INFO("Loading `config.json` at `{}`", id);
        paths.config_filename = fetch("config.json");
    }

    paths.filenames = paths::find_weight_files(effective, token_source, std::nullopt, std::nullopt, repo, id,
                                               settings.from_uqff.has_value());
    if (loader.xlora_model_id() || loader.lora_adapter_ids())
        throw base::Error("LoRA and X-LoRA adapter files cannot be loaded by this build yet.");

    const auto optional_file = [&](const char* name) -> std::optional<fs::path> {
        if (!listed(files, name)) return std::nullopt;
        PV_INFO("Loading `{}` at `{}`", name, id);
        return fetch(name);
    };
    paths.gen_conf = optional_file("generation_config.json");
    paths.preprocessor_config = optional_file("preprocessor_config.json");
    paths.processor_config = optional_file("processor_config.json");

    if (loader.chat_template()) {
        PV_INFO("Using chat template file at `{}`", *loader.chat_template());
        paths.template_filename = fs::path(*loader.chat_template());
    } else if (listed(files, "chat_template.jinja")) {
        PV_INFO("Loading `chat_template.jinja` at `{}`", id);
        paths.template_filename = fetch("chat_template.jinja");
    } else if (listed(files, "tokenizer_config.json")) {
        PV_INFO("Loading `tokenizer_config.json` at `{}`", id);
        paths.template_filename = fetch("tokenizer_config.json");
    } else {
        PV_INFO("No chat template or `tokenizer_config.json` found at `{}`", id);
    }
    paths.chat_template_json_filename = optional_file("chat_template.json");

    *loader.token_source.write() = token_source;
    *loader.revision.write() = revision;
    if (settings.from_uqff) {
        std::vector<fs::path> shards = discover_uqff_shards(loader, *settings.from_uqff, silent);
        *loader.uqff_files.write() = std::move(shards);
    }
    return paths;
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
