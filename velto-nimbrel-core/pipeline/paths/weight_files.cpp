#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace velto_nimbrel_core::pipeline::paths {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::paths";

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string_view base_name(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The file's base name is matched whole, so "model.safetensors" never also
// picks adapter_model.safetensors or diffusion_pytorch_model.safetensors.
bool is_weight_candidate(const std::string& name) {
    static const velto_nimbrel_quant::Pattern patterns[] = {
        velto_nimbrel_quant::Pattern(R"(^model-\d+-of-\d+\.safetensors$)"),
        velto_nimbrel_quant::Pattern(R"(^pytorch_model-\d{5}-of-\d{5}\.((pth)|(pt)|(bin))$)"),
        velto_nimbrel_quant::Pattern(R"(^model\.safetensors$)"),
        velto_nimbrel_quant::Pattern(R"(^consolidated\.safetensors$)"),
    };
    if (name == "residual.safetensors") return true;
    const std::string base(base_name(name));
    return std::any_of(std::begin(patterns), std::end(patterns), [&](const auto& p) { return p.search(base); });
}

}  // namespace

std::vector<std::string_view> repo_file_base_names(const std::vector<std::string>& names) {
    std::vector<std::string_view> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(base_name(name));
    return out;
}

std::vector<std::string> select_weight_files(const std::vector<std::string>& listing, bool loading_uqff) {
    std::vector<std::string> safetensors, pickled, residual;
    for (const auto& name : listing) {
        if (!is_weight_candidate(name)) continue;
        if (ends_with(name, ".safetensors")) safetensors.push_back(name);
        // (residual.safetensors is both)
        else if (ends_with(name, ".pth") || ends_with(name, ".pt") || ends_with(name, ".bin")) pickled.push_back(name);
        if (name == "residual.safetensors") residual.push_back(name);
    }
    // The residual file of a UQFF set alone is no model: it stands in only
    // when UQFF artefacts are loaded.
    const bool only_residual = safetensors.size() == residual.size();
    if (!safetensors.empty() && !only_residual) return safetensors;
    if (!pickled.empty()) return pickled;
    if (loading_uqff && !residual.empty()) return residual;
    return {};
}

hf::ModelRepo open_model_repo(const std::string& repo_id, const std::string& revision,
                              const utils::TokenSource& token_source) {
    const auto token = utils::resolve_hf_token(token_source);
    return hf::open_model_repo(hf::build_hub_client(token, true), repo_id, revision);
}

std::vector<std::filesystem::path> find_weight_files(
    std::string revision, const utils::TokenSource& token_source, const std::optional<std::string>& quantized_model_id,
    const std::optional<std::vector<std::string>>& quantized_filenames, const hf::ModelRepo& repo,
    const std::string& model_id, bool loading_uqff) {
    std::vector<std::filesystem::path> out;
    if (quantized_filenames) {
        if (!quantized_model_id) base::panic("quantized file names need a quantized model id");
        for (const auto& name : *quantized_filenames) {
            const hf::ModelRepo own = open_model_repo(*quantized_model_id, revision, token_source);
            out.push_back(hf::get_model_repo_file(own, *quantized_model_id, name));
        }
        return out;
    }
    const auto chosen = select_weight_files(hf::list_model_repo_files(repo, model_id, true), loading_uqff);
    if (chosen.empty()) throw base::Error("Expected file with extension one of .safetensors, .pth, .pt, .bin.");
    const std::vector<std::string_view> shown = repo_file_base_names(chosen);
    PV_INFO("Found model weight filenames {}", fmt::format("{::?}", shown));
    for (const auto& name : chosen) out.push_back(hf::get_model_repo_file(repo, model_id, name));
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::paths
