#pragma once
// The record of a multimodal checkpoint's processor_config.json: placeholder
// token texts, token counts, patch and merge sizes and, for some checkpoints,
// the chat template. Every field is optional.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto_nimbrel_core::vision_models {

struct ProcessorConfig {
    std::optional<std::string> chat_template;
    std::optional<std::uint64_t> image_seq_len;
    std::optional<std::string> image_break_token;
    std::optional<std::string> image_end_token;
    std::optional<std::string> image_token;
    std::optional<std::uint64_t> patch_size;
    std::optional<std::uint64_t> spatial_merge_size;
    std::optional<float> pixel_shuffle_ratio;
    std::optional<std::uint64_t> audio_seq_length;
    std::optional<std::uint64_t> video_max_soft_tokens;
};
const json::Record<ProcessorConfig>& json_description(const ProcessorConfig*);

}  // namespace velto_nimbrel_core::vision_models
