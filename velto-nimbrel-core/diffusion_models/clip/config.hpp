#pragma once
// Configuration of the CLIP text encoder that the image generator runs on every
// prompt, read from the repository's config.json as it streams from the file.

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::diffusion_models::clip {

// The activation of the CLIP text encoder; a name of its own, apart from the
// engine's activations.
enum class ClipActivation : std::uint8_t { QuickGelu };
const json::Enum<ClipActivation>& json_description(const ClipActivation*);

// The text encoder's shape; projection_dim is the width of every hidden state
// (a "hidden_size" key is not read).
struct ClipTextConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t projection_dim = 0;
    ClipActivation hidden_act{};
    std::uint64_t intermediate_size = 0;
    std::uint64_t max_position_embeddings = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
};
const json::Record<ClipTextConfig>& json_description(const ClipTextConfig*);

// The config.json of the CLIP repository; only "text_config" is read.
struct ClipConfig {
    ClipTextConfig text_config{};
};
const json::Record<ClipConfig>& json_description(const ClipConfig*);

}  // namespace velto_nimbrel_core::diffusion_models::clip
