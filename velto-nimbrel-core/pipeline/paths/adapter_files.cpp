#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velto_nimbrel_core::pipeline::paths {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::paths";
namespace fs = std::filesystem;

constexpr std::string_view kNoAdapterFiles =
    "Adapter files are empty. Perhaps the ordering file adapters does not match the actual adapters?";

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool is_safetensors(const fs::path& p) { return p.extension() == ".safetensors"; }

// A listed entry without an extension is a folder of a local listing (or a
// stray file); neither is an adapter weight or configuration file.
void require_extension(const fs::path& p) {
    if (p.extension().empty())
        base::fail("Adapter file `{}` has no extension; adapter files must be listed one by one", p.string());
}

// Parse errors name the file they come from.
template <typename Record>
Record read_config(const fs::path& p) {
    const std::string text = base::read_file(p);
    try {
        return json::read<Record>(text);
    } catch (const json::Error& e) {
        base::fail("cannot read adapter configuration `{}`: {}", p.string(), e.what());
    }
}

lora::LoraConfig read_lora_config(const fs::path& p) { return read_config<lora::LoraConfig>(p); }

AdapterFiles lora_list(const std::vector<std::string>& ids, const utils::TokenSource& token_source,
                       const std::string& revision) {
    AdapterFiles out;
    out.kind = AdapterFiles::Kind::Lora;
    for (const std::string& id : ids) {
        PV_INFO("Loading adapter at `{}`", id);
        const hf::ModelRepo repo = open_model_repo(id, revision, token_source);
        LoraAdapterPaths a;
        a.lora_config = hf::get_model_repo_file(repo, id, "adapter_config.json");
        a.adapter_path = hf::get_model_repo_file(repo, id, "adapter_model.safetensors");
        a.config = read_config<lora::LoraAdapterConfig>(a.lora_config);
        out.lora.push_back(std::move(a));
    }
    return out;
}

AdapterFiles xlora_set(const std::string& base_model_id, const std::string& xlora_id,
                       const utils::TokenSource& token_source, const std::string& revision,
                       const lora::Ordering& ordering) {
    AdapterFiles out;
    out.kind = AdapterFiles::Kind::XLora;
    const hf::ModelRepo repo = open_model_repo(xlora_id, revision, token_source);
    const auto fetch = [&](const std::string& name) { return hf::get_model_repo_file(repo, xlora_id, name); };
    const std::vector<std::string> files = hf::list_model_repo_files(repo, xlora_id, true);

    std::vector<std::string> classifiers, configs;
    for (const std::string& f : files) {
        if (contains(f, "xlora_classifier.safetensors")) classifiers.push_back(f);
        if (contains(f, "xlora_config.json")) configs.push_back(f);
    }
    if (classifiers.size() > 1) {
        PV_WARN("Detected multiple X-LoRA classifiers: {}", fmt::format("{::?}", classifiers));
        PV_WARN("Selected classifier: `{}`", classifiers.front());
    }
    if (!classifiers.empty()) out.classifier_path = fetch(classifiers.front());

    if (configs.size() > 1) PV_WARN("Detected multiple X-LoRA configs: {}", fmt::format("{::?}", configs));
    std::string last_error;
    for (std::size_t i = 0; i < configs.size() && !out.xlora_config; ++i) {
        if (configs.size() > 1) PV_WARN("Selecting config: `{}`", configs[i]);
        const std::string text = base::read_file(fetch(configs[i]));
        try {
            out.xlora_config = json::read<lora::XLoraConfig>(text);
        } catch (const json::Error& e) {
            last_error = e.what();
            if (i + 1 < configs.size()) PV_WARN("Config is broken with error `{}`", last_error);
        }
    }
    if (!configs.empty() && !out.xlora_config)
        base::fail("Unable to derserialize any configs. Last error: {}", last_error);

    out.adapter_configs.emplace();
    out.adapter_safetensors.emplace();
    if (ordering.order) {
        const std::vector<std::string>& order = *ordering.order;
        std::vector<std::pair<std::string, std::string>> paired;  // (file, adapter)
        for (const std::string& f : files)
            for (const std::string& name : order)
                if (contains(f, name)) {
                    paired.emplace_back(f, name);
                    break;
                }
        if (paired.empty()) throw base::Error(std::string(kNoAdapterFiles));
        std::map<std::string, std::vector<fs::path>> groups;
        for (const auto& [f, name] : paired) groups[name].push_back(fetch(f));
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& name = order[i];
            const auto it = groups.find(name);
            if (it == groups.end()) base::fail("Adapter {} not found.", name);
            for (const fs::path& p : it->second) {
                require_extension(p);
                if (is_safetensors(p))
                    out.adapter_safetensors->emplace_back(name, p);
                else
                    out.adapter_configs->emplace_back(std::pair{std::to_string(i + 1), name}, read_lora_config(p));
            }
        }
    }

    const std::string& expected = out.xlora_config ? out.xlora_config->base_model_id : base_model_id;
    if (ordering.base_model_id != expected || expected != base_model_id)
        base::fail("Adapter ordering file, adapter model config, and base model ID do not match: {}, {}, and {} "
                   "respectively.",
                   ordering.base_model_id, expected, base_model_id);

    if (ordering.preload_adapters) {
        auto& info = out.lora_preload_adapter_info.emplace();
        for (const lora::PreloadAdapter& p : *ordering.preload_adapters) {
            std::vector<fs::path> fetched;
            for (const std::string& f : files)
                if (contains(f, p.name)) fetched.push_back(fetch(f));
            if (fetched.empty()) throw base::Error(std::string(kNoAdapterFiles));
            std::optional<fs::path> weights;
            std::optional<lora::LoraConfig> config;
            for (const fs::path& f : fetched) {
                require_extension(f);
                if (is_safetensors(f))
                    weights = f;
                else
                    config = read_lora_config(f);
            }
            if (!weights || !config)
                base::fail("Preload adapter `{}` needs one safetensors weights file and one configuration file",
                           p.name);
            info.insert_or_assign(p.name, std::pair{*weights, *config});
        }
    }
    out.xlora_order = ordering;
    return out;
}

}  // namespace

AdapterFiles find_adapter_paths(std::string base_model_id, const std::optional<std::string>& xlora_model_id,
                                const std::optional<std::vector<std::string>>& lora_adapter_ids,
                                const utils::TokenSource& token_source, const std::string& revision,
                                const std::optional<lora::Ordering>& ordering) {
    if (!lora_adapter_ids && !xlora_model_id && !ordering) return {};
    if (lora_adapter_ids && !xlora_model_id && !ordering) return lora_list(*lora_adapter_ids, token_source, revision);
    if (!lora_adapter_ids && xlora_model_id && ordering)
        return xlora_set(base_model_id, *xlora_model_id, token_source, revision, *ordering);
    throw base::Error("Incorrect configuration for an adapter model. Lora and XLora are mutually exclusive.");
}

}  // namespace velto_nimbrel_core::pipeline::paths
