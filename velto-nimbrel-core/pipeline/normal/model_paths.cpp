#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto_nimbrel_core::pipeline::normal {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::normal";
namespace fs = std::filesystem;

bool listed(const std::vector<std::string>& files, std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

}  // namespace

void NormalModelSlots::set_token_source(utils::TokenSource source) {
    std::unique_lock lock(mutex_);
    token_source_ = std::move(source);
}
std::optional<utils::TokenSource> NormalModelSlots::token_source() const {
    std::shared_lock lock(mutex_);
    return token_source_;
}
void NormalModelSlots::set_revision(std::optional<std::string> revision) {
    std::unique_lock lock(mutex_);
    revision_ = std::move(revision);
}
std::optional<std::string> NormalModelSlots::revision() const {
    std::shared_lock lock(mutex_);
    return revision_;
}
void NormalModelSlots::set_resolved_uqff(std::vector<fs::path> files) {
    std::unique_lock lock(mutex_);
    resolved_uqff_ = std::move(files);
}
std::optional<std::vector<fs::path>> NormalModelSlots::resolved_uqff() const {
    std::shared_lock lock(mutex_);
    return resolved_uqff_;
}

std::vector<fs::path> resolve_uqff_files(const std::string& model_id,
                                         const std::optional<utils::TokenSource>& token_source,
                                         const std::optional<std::string>& revision,
                                         const std::vector<fs::path>& specified, bool silent,
                                         std::string_view log_target) {
    const std::string_view kLogTarget = log_target;
    const auto token = utils::resolve_hf_token(token_source.value_or(utils::TokenSource{utils::TokenSource::NoToken{}}));
    const hub::Api api = hf::build_hub_client(token, !silent);
    const hf::ModelRepo repo = hf::open_model_repo(api, model_id, revision.value_or("main"));
    std::vector<std::string> files;
    try {
        files = hf::list_model_repo_files(repo, model_id, false);
    } catch (const base::Error&) {
        // An unlisted repository keeps the names as given.
    }
    std::vector<std::string> entries;
    for (const auto& p : specified) entries.push_back(p.string());
    std::vector<std::string> names;
    for (const auto& name : resolve_uqff_shorthands(entries, files))
        for (auto& shard : expand_uqff_shards(name, files))
            if (!listed(names, shard)) names.push_back(std::move(shard));
    if (names.size() > entries.size())
        PV_INFO("Auto-discovered {} UQFF shard files (from {} specified)", names.size(), entries.size());
    std::vector<fs::path> out;
    for (const auto& name : names) out.push_back(hf::get_model_repo_file(repo, model_id, name));
    return out;
}

LocalModelPaths resolve_model_files(const ModelFileRequest& request, const std::optional<std::string>& revision,
                                    const utils::TokenSource& token_source, bool silent) {
    const std::string_view kLogTarget = request.log_target;
    const std::string& id = request.model_id;
    if (request.offer_hub_cache) hf::offer_process_hub_cache(*request.offer_hub_cache);
    const hub::Api api = hf::build_hub_client(utils::resolve_hf_token(token_source), !silent);
    const std::string effective = revision.value_or("main");
    const hf::ModelRepo repo = hf::open_model_repo(api, id, effective);
    const std::vector<std::string> files = hf::list_model_repo_files(repo, id, false);
    const auto fetch = [&](const std::string& name) { return hf::get_model_repo_file(repo, id, name); };

    LocalModelPaths paths;
    if (request.tokenizer_json) {
        PV_INFO("Using tokenizer.json at `{}`", *request.tokenizer_json);
        paths.tokenizer_filename = *request.tokenizer_json;
    } else if (!listed(files, "tokenizer.json") && listed(files, "tekken.json")) {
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

    paths.filenames = request.weight_files(effective, repo);
    if (request.adapter_files) paths.adapter_paths = request.adapter_files(effective);

    const auto optional_file = [&](const char* name) -> std::optional<fs::path> {
        if (!listed(files, name)) return std::nullopt;
        PV_INFO("Loading `{}` at `{}`", name, id);
        return fetch(name);
    };
    paths.gen_conf = optional_file("generation_config.json");
    paths.preprocessor_config = optional_file("preprocessor_config.json");
    paths.processor_config = optional_file("processor_config.json");

    if (request.chat_template) {
        PV_INFO("Using chat template file at `{}`", *request.chat_template);
        paths.template_filename = fs::path(*request.chat_template);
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
    return paths;
}

LocalModelPaths resolve_normal_model_paths(const NormalModelSource& source, NormalModelSlots& slots,
                                           const std::optional<std::string>& revision,
                                           const utils::TokenSource& token_source, bool silent) {
    ModelFileRequest request{source.model_id, source.tokenizer_json, source.chat_template,
                             source.hf_cache_path.value_or(hub::default_cache_dir()), kLogTarget};
    request.weight_files = [&](const std::string& effective, const hf::ModelRepo& repo) {
        return paths::find_weight_files(effective, token_source, std::nullopt, std::nullopt, repo, source.model_id,
                                        source.from_uqff.has_value());
    };
    request.adapter_files = [&](const std::string& effective) {
        return paths::find_adapter_paths(source.model_id, source.xlora_model_id, source.lora_adapter_ids, token_source,
                                         effective, source.xlora_order);
    };
    LocalModelPaths paths = resolve_model_files(request, revision, token_source, silent);
    slots.set_token_source(token_source);
    slots.set_revision(revision);
    if (source.from_uqff)
        slots.set_resolved_uqff(resolve_uqff_files(source.model_id, slots.token_source(), slots.revision(),
                                                   *source.from_uqff, silent, kLogTarget));
    return paths;
}

}  // namespace velto_nimbrel_core::pipeline::normal
