#pragma once
// The FLUX transformer's "transformer/config.json".

#include "platform/json/json.hpp"

#include <cstdint>

namespace velto_nimbrel_core::diffusion_models::flux {

struct FluxConfig {
    std::uint64_t in_channels = 0;
    std::uint64_t pooled_projection_dim = 0;
    std::uint64_t joint_attention_dim = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_layers = 0;
    std::uint64_t num_single_layers = 0;
    bool guidance_embeds = false;
};
const json::Record<FluxConfig>& json_description(const FluxConfig*);

}  // namespace velto_nimbrel_core::diffusion_models::flux
