#pragma once
// The description of one LoRA adapter (adapter_config.json). The adapter layers
// scale the adapter's contribution by lora_alpha / r (1 when r is 0).

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velto_nimbrel_core::lora {

struct LoraConfig {
    std::uint64_t r = 0;
    double lora_alpha = 0;
    std::optional<float> lora_dropout;
    std::set<std::string> target_modules;
};
const json::Record<LoraConfig>& json_description(const LoraConfig*);

}  // namespace velto_nimbrel_core::lora
