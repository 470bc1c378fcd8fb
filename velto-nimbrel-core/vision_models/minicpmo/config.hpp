#pragma once
// Configuration of a MiniCPM-o checkpoint (config.json). The language
// model's settings (a Qwen2 record) stand at the top level of the file beside
// the record's own keys; the file has no array form.

#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::vision_models::minicpmo {

struct MiniCpmOConfig {
    models::qwen2::Config text_config;
    gemma3::SiglipVisionConfig vision_config;
    std::uint64_t vision_batch_size = 0;
    std::uint64_t query_num = 0;
};
// Reads the own keys at once and sets every other top-level member aside as
// a value; the Qwen2 fields are read from those once the object has ended.
json::Kind<MiniCpmOConfig> json_description(const MiniCpmOConfig*);

}  // namespace velto_nimbrel_core::vision_models::minicpmo
