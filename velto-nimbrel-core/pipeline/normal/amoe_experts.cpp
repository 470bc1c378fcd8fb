#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

namespace velto_nimbrel_core::pipeline::normal {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::normal";
namespace fs = std::filesystem;

bool ends_with_safetensors(const std::string& name) {
    static constexpr std::string_view kTail = ".safetensors";
    return name.size() >= kTail.size() && name.compare(name.size() - kTail.size(), kTail.size(), kTail) == 0;
}

// The repository's ".safetensors" files, fetched into the hub cache.
std::vector<fs::path> safetensors_files(const std::string& id, const AnyMoeExpertSources& s) {
    const hub::Api api = hf::build_hub_client(utils::resolve_hf_token(s.token_source), !s.silent);
    const hf::ModelRepo repo = hf::open_model_repo(api, id, s.revision.value_or("main"));
    std::vector<fs::path> out;
    for (const std::string& name : hf::list_model_repo_files(repo, id, true))
        if (ends_with_safetensors(name)) out.push_back(hf::get_model_repo_file(repo, id, name));
    return out;
}

velto_nimbrel_quant::ShardedWeights read(std::vector<fs::path> files, const AnyMoeExpertSources& s,
                                         velto_nimbrel_quant::NamePredicate predicate) {
    return utils::load_safetensors_on_thread(std::move(files), {}, s.dtype, s.device, {std::nullopt}, s.silent,
                                             nullptr, std::move(predicate), utils::base_device_fn());
}

}  // namespace

velto_nimbrel_quant::NamePredicate anymoe_expert_filter(std::string match_regex, std::vector<std::size_t> layers) {
    auto pattern = std::make_shared<const velto_nimbrel_quant::Pattern>(match_regex);
    return [text = std::move(match_regex), layers = std::move(layers), pattern](std::string name) {
        if (!pattern->search(name)) return false;
        const std::size_t s = name.find(text);
        // A name without the literal text, a '.' before it or a layer number is not an expert tensor.
        if (s == std::string::npos || s < 2) return false;
        const std::size_t e = s - 1;
        const std::size_t q = name.rfind('.', e - 1);
        if (q == std::string::npos) return false;
        std::string_view digits = std::string_view(name).substr(q + 1, e - q - 1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t layer = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), layer);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
        return layers.empty() || std::find(layers.begin(), layers.end(), layer) != layers.end();
    };
}

AnyMoeExpertLayers load_anymoe_expert_layers(const AnyMoeExpertSources& s) {
    // Compiled first: a bad expression fails before anything is fetched.
    const velto_nimbrel_quant::NamePredicate probe = anymoe_expert_filter(s.match_regex, s.layers);
    AnyMoeExpertLayers out;
    out.config = s.config;
    out.prefix_mlp = s.prefix_mlp;
    out.layers = s.layers;
    out.expert_type = s.expert_type;
    for (const std::string& id : s.model_ids)
        out.experts.push_back(read(safetensors_files(id, s), s, anymoe_expert_filter(s.match_regex, s.layers)));
    if (s.gate_model_id) {
        std::vector<fs::path> files = safetensors_files(*s.gate_model_id, s);
        if (files.size() != 1) throw base::Error("Gate model ID must contain only one .safetensors file");
        const fs::path gate_file = files.front();
        out.gate = read(std::move(files), s, utils::accept_all_names());
        PV_INFO("Loaded gating layers from `{}`", gate_file.string());
    }
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::normal
