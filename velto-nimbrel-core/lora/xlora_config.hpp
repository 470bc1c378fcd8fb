#pragma once
// The configuration records of adapter files: one LoRA adapter of a LoRA list
// (adapter_config.json, rank, alpha and targets only) and an X-LoRA model
// (xlora_config.json).

#include "platform/json/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::lora {

struct LoraAdapterConfig {
    std::uint64_t rank = 0;
    double alpha = 0;
    std::set<std::string> target_modules;
};
const json::Record<LoraAdapterConfig>& json_description(const LoraAdapterConfig*);

// An array of names, or an object of names (the array form is tried first).
using XLoraAdapters = std::variant<std::vector<std::string>, std::map<std::string, std::string>>;

struct XLoraConfig {
    std::uint64_t hidden_size = 0;
    std::string base_model_id;
    XLoraAdapters adapters;
    bool layerwise_scalings = false;
    bool enable_relu_and_dropout = false;
    std::uint64_t xlora_depth = 1;
    std::uint64_t xlora_size = 1;
    float xlora_dropout_p = 0.2f;
    bool enable_softmax = true;
    double softmax_temperature = 1.0;
    double scaling_pass_value = 0.0;
    bool use_trainable_adapters = false;
    bool use_bias = true;
    double global_scaling_weight = 1.0;
    std::optional<std::uint64_t> top_k_lora;
    bool enable_softmax_topk = false;
};
const json::Record<XLoraConfig>& json_description(const XLoraConfig*);

}  // namespace velto_nimbrel_core::lora
