#pragma once
// The X-LoRA ordering file that a model selection names for an adapter model:
// the adapters' order, the layer table, the base model and the adapters to load
// in advance. It is read from the open file (json::read_file or
// json::read_stream).

#include "platform/json/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::lora {

// An adapter named for loading in advance.
struct PreloadAdapter {
    std::string name;
    std::string adapter_model_id;
};
const json::Record<PreloadAdapter>& json_description(const PreloadAdapter*);

struct Ordering {
    std::optional<std::vector<std::string>> order;
    std::optional<std::map<std::string, std::uint64_t>> layers;
    std::string base_model_id;
    std::optional<std::vector<PreloadAdapter>> preload_adapters;
};
const json::Record<Ordering>& json_description(const Ordering*);

}  // namespace velto_nimbrel_core::lora
