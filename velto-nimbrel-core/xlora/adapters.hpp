#pragma once
// What an adapter model's constructor receives beside its base weights: the
// ordered adapter entries, one reader over every adapter file (and the
// classifier's), the ordering, the optional X-LoRA configuration and the
// adapters loaded in advance.

#include "velto-nimbrel-core/lora/config.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/lora/xlora_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::xlora {

// ((weight key, adapter name), configuration), in the adapters' order.
using LoraEntries = std::vector<std::pair<std::pair<std::string, std::string>, lora::LoraConfig>>;
using PreloadAdapters = std::map<std::string, std::pair<velto_nimbrel_quant::ShardedWeights, lora::LoraConfig>>;

struct AdapterWeights {
    // Borrowed; they outlive the construction.
    const LoraEntries* lora_config = nullptr;
    velto_nimbrel_quant::ShardedWeights weights;
    const lora::Ordering* ordering = nullptr;
    std::optional<lora::XLoraConfig> xlora_config;
    std::optional<PreloadAdapters> preload_adapters;
};

}  // namespace velto_nimbrel_core::xlora
