#pragma once
// A model's adapter files: a list of LoRA adapters, each in a repository of
// its own, or an X-LoRA model (classifier, configuration, the adapters of an
// ordering and its preload adapters) in one repository or local folder.
//
//   AdapterFiles a = find_adapter_paths("base/model", "org/xlora", std::nullopt, token, "main", ordering);

#include "velto-nimbrel-core/lora/config.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/lora/xlora_config.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::pipeline::paths {

struct LoraAdapterPaths {
    std::filesystem::path lora_config;  // the adapter's adapter_config.json
    std::filesystem::path adapter_path;  // its adapter_model.safetensors
    lora::LoraAdapterConfig config;     // read from `lora_config`
};

struct AdapterFiles {
    enum class Kind { None, Lora, XLora };
    Kind kind = Kind::None;
    // Lora
    std::vector<LoraAdapterPaths> lora;
    // XLora: ((1-based position in the order, adapter name), configuration)
    std::optional<std::vector<std::pair<std::pair<std::string, std::string>, lora::LoraConfig>>> adapter_configs;
    std::optional<std::vector<std::pair<std::string, std::filesystem::path>>> adapter_safetensors;
    std::optional<std::filesystem::path> classifier_path;
    std::optional<lora::Ordering> xlora_order;
    std::optional<lora::XLoraConfig> xlora_config;
    std::optional<std::map<std::string, std::pair<std::filesystem::path, lora::LoraConfig>>> lora_preload_adapter_info;
};

// Throws base::Error: conflicting settings ("Incorrect configuration for an
// adapter model. Lora and XLora are mutually exclusive."), fetch, read and
// parse failures, unmatched ordering adapters, base models that disagree.
// A preload adapter's files are the X-LoRA repository's files that contain
// its name.
AdapterFiles find_adapter_paths(std::string base_model_id, const std::optional<std::string>& xlora_model_id,
                                const std::optional<std::vector<std::string>>& lora_adapter_ids,
                                const utils::TokenSource& token_source, const std::string& revision,
                                const std::optional<lora::Ordering>& ordering);

}  // namespace velto_nimbrel_core::pipeline::paths
