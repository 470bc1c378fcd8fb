// The fifteen models the application knows, their local state, and the
// deletion of a cached model.

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto/hf_cache/fs_util.hpp"
#include "velto/hf_cache/hf_cache.hpp"

namespace velto::hf_cache {

namespace {

constexpr std::string_view kLogTarget = "velto::hf_cache";
using namespace detail;

enum class Owner { Fixed, Gguf, Deepseek };

struct Row {
    Owner owner;
    const char* fixed_owner;
    const char* repo;
    const char* name;
    const char* org;
    const char* description;
    std::uint64_t expected;
};

constexpr const char* kQwen = "Qwen / Alibaba";

const Row kRows[] = {
    {Owner::Fixed, "black-forest-labs", "FLUX.1-schnell", "FLUX.1 Schnell", "Black Forest Labs",
     "Fast, high-quality image generation model optimised for speed.", 23782506688ULL},
    {Owner::Fixed, "google", "gemma-3n-E2B-it", "Gemma 3n E2B", "Google",
     "Compact prompt enhancer model — lightweight and fast on macOS.", 10922539343ULL},
    {Owner::Fixed, "google", "gemma-3n-E4B-it", "Gemma 3n E4B", "Google",
     "Balanced prompt enhancer model — good quality-to-size ratio for macOS desktop.", 15743647548ULL},
    {Owner::Fixed, "microsoft", "Phi-3.5-mini-instruct", "Phi-3.5-mini", "Microsoft",
     "Strongest prompt enhancer quality, larger memory footprint (~2.8 GB with Q4K).", 7644702484ULL},
    {Owner::Gguf, "", "Qwen2.5-Coder-1.5B-Instruct-GGUF", "Qwen 2.5 Coder 1.5B (GGUF)", kQwen,
     "Dedicated coding model — same size as the general 1.5B (~941 MB) but trained on 5.5T tokens of code and "
     "math. Strongly recommended for the Quillmark coding assistant. Ideal for iOS & Android.",
     986048768ULL},
    {Owner::Gguf, "", "Qwen2.5-Coder-3B-Instruct-GGUF", "Qwen 2.5 Coder 3B (GGUF)", kQwen,
     "Best on-device coding quality for macOS desktop (~1.93 GB). Trained on 5.5T tokens of code and math data. "
     "Not recommended for iOS.",
     1929903264ULL},
    {Owner::Gguf, "", "Qwen2.5-0.5B-Instruct-GGUF", "Qwen 2.5 0.5B (GGUF)", kQwen,
     "Smallest pre-quantized chat model, used on tvOS Apple TV (~380 MB).", 397808192ULL},
    {Owner::Gguf, "", "Qwen2.5-1.5B-Instruct-GGUF", "Qwen 2.5 1.5B (GGUF)", kQwen,
     "Lightest pre-quantized chat model — ideal for iOS & Android (~941 MB). Fits comfortably within iOS memory "
     "limits (iPhone 16e, 8 GB RAM).",
     986048768ULL},
    {Owner::Gguf, "", "Qwen2.5-3B-Instruct-GGUF", "Qwen 2.5 3B (GGUF)", kQwen,
     "Pre-quantized chat model for macOS & Android — balanced quality and size (~1.93 GB). Not recommended as "
     "default on iOS due to memory constraints.",
     1929903264ULL},
    {Owner::Gguf, "", "Qwen_Qwen3-4B-GGUF", "Qwen 3 4B (GGUF)", kQwen,
     "Full tool-calling support with extended reasoning mode (~2.7 GB). Recommended for the Quillmark assistant "
     "on macOS, Linux and Windows.",
     2596306912ULL},
    {Owner::Gguf, "", "Qwen_Qwen3-8B-GGUF", "Qwen 3 8B (GGUF)", kQwen,
     "Strong tool-calling model with extended thinking (~5 GB). Best balance of quality and memory for macOS with "
     "24+ GB RAM.",
     5131567104ULL},
    {Owner::Gguf, "", "Qwen_Qwen3-14B-GGUF", "Qwen 3 14B (GGUF)", kQwen,
     "Strong reasoning and tool-calling model with extended thinking (~8.4 GB). Best all-around model for macOS "
     "with 16+ GB RAM.",
     9001753632ULL},
    {Owner::Gguf, "", "Qwen_Qwen3-1.7B-GGUF", "Qwen 3 1.7B (GGUF)", kQwen,
     "Lightweight tool-calling model for mobile (~1.3 GB). Smallest Qwen 3 variant with tool calling support.",
     1282439584ULL},
    {Owner::Gguf, "", "Qwen2.5-Coder-7B-Instruct-GGUF", "Qwen 2.5 Coder 7B (GGUF)", kQwen,
     "Strong coding model with tool calling support (~4.4 GB). Trained on 5.5T code tokens. Requires 8+ GB RAM.",
     4683074336ULL},
    {Owner::Deepseek, "", "deepseek-coder-6.7B-instruct-GGUF", "DeepSeek Coder 6.7B (GGUF)", "DeepSeek AI",
     "Strong code generation model using the llama architecture (~3.8 GB). Requires 8+ GB RAM. Not recommended "
     "for mobile devices.",
     4083015904ULL},
};

std::string owner_of(const Row& row, const RepoOwners& owners) {
    switch (row.owner) {
        case Owner::Gguf: return owners.gguf;
        case Owner::Deepseek: return owners.deepseek;
        case Owner::Fixed: break;
    }
    return row.fixed_owner;
}

}  // namespace

std::vector<ModelCatalogueEntry> supported_model_catalogue(const RepoOwners& owners) {
    std::vector<ModelCatalogueEntry> out;
    for (const Row& row : kRows)
        out.push_back({owner_of(row, owners) + "/" + row.repo, row.name, row.org, row.description, row.expected});
    return out;
}

bool is_supported_model(std::string_view model_id, const RepoOwners& owners) {
    for (const Row& row : kRows)
        if (model_id == owner_of(row, owners) + "/" + row.repo) return true;
    return false;
}

std::vector<SupportedModel> list_supported_models(const RepoOwners& owners) {
    std::vector<SupportedModel> out;
    for (const auto& entry : supported_model_catalogue(owners)) {
        std::uint64_t local = 0;
        if (auto dir = model_cache_dir(entry.model_id); dir && resolves(*dir)) local = dir_size_recursive(*dir);
        const bool sufficient = entry.expected_size_bytes != 0 &&
                                static_cast<double>(local) >= 0.99 * static_cast<double>(entry.expected_size_bytes);
        SupportedModel m;
        m.model_id = entry.model_id;
        m.name = entry.name;
        m.org = entry.org;
        m.description = entry.description;
        m.is_downloaded = local != 0 && sufficient;
        m.is_incomplete = local != 0 && !sufficient;
        m.local_size_bytes = local;
        m.local_size_display = format_size(local);
        m.expected_size_bytes = entry.expected_size_bytes;
        m.expected_size_display = format_size(entry.expected_size_bytes);
        out.push_back(std::move(m));
    }
    return out;
}

void delete_local_model(std::string_view model_id) {
    auto cache = resolve_hf_cache_dir();
    if (!cache) base::fail("HuggingFace cache directory not found.");
    const std::string folder_name = model_folder_name(model_id);
    // Only a direct child of the cache: no separator, and no "." or "..".
    if (folder_name.find('/') != std::string::npos || folder_name.find('\0') != std::string::npos)
        base::fail("Invalid model id: {}", model_id);
    const fs::path folder = *cache / folder_name;
    if (!resolves(folder)) base::fail("Model cache directory not found: {}", folder.string());
    if (!is_dir(folder)) base::fail("Expected a directory but found a file: {}", folder.string());
    PV_DEBUG("Deleting local HuggingFace model: {} at {}", model_id, folder.string());
    std::error_code ec;
    // remove_all does not follow links: a linked folder goes as a link.
    fs::remove_all(folder, ec);
    if (ec) {
        std::string text = fmt::format("Failed to delete model {}: {}", model_id, ec.message());
        PV_WARN("{}", text);
        throw base::Error(text);
    }
    PV_DEBUG("Successfully deleted local model: {}", model_id);
}

const json::Record<SupportedModel>& json_description(const SupportedModel*) {
    static const json::Record<SupportedModel> r("SupportedModel", {
        json::field("model_id", &SupportedModel::model_id),
        json::field("name", &SupportedModel::name),
        json::field("org", &SupportedModel::org),
        json::field("description", &SupportedModel::description),
        json::field("is_downloaded", &SupportedModel::is_downloaded),
        json::field("is_incomplete", &SupportedModel::is_incomplete),
        json::field("local_size_bytes", &SupportedModel::local_size_bytes),
        json::field("local_size_display", &SupportedModel::local_size_display),
        json::field("expected_size_bytes", &SupportedModel::expected_size_bytes),
        json::field("expected_size_display", &SupportedModel::expected_size_display),
    });
    return r;
}

std::string to_json(const std::vector<SupportedModel>& models) {
    return "{\"models\":" + json::write(json::kind<std::vector<SupportedModel>>(), models) + "}";
}

}  // namespace velto::hf_cache
