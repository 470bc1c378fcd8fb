#pragma once
// Size estimates of Granite MoE hybrid, the two embedding architectures,
// LLaVA-NeXT, Qwen2.5-VL, Qwen3-VL-MoE and Qwen3.5-MoE, put into the loaders'
// estimate tables (a registration for the kind replaces them).

#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"

#include <cstdint>
#include <memory>

namespace velto_nimbrel_core {

std::shared_ptr<const TextArchEstimates> granite_moe_hybrid_estimates();
std::shared_ptr<const EmbeddingArchEstimates> embedding_arch_estimates(EmbeddingLoaderKind kind);
// Llava-NeXT, Qwen2.5-VL, Qwen3-VL-MoE and Qwen3.5-MoE; none for the other kinds.
std::shared_ptr<const MultimodalArchEstimates> extra_multimodal_estimates(MultimodalLoaderKind kind);

// Image features of one LLaVA-NeXT image of `first` x `second`; refuses a
// configuration without `image_grid_pinpoints` or with a zero patch size.
std::size_t llava_next_feature_count(const vision_models::llava::Config& config, std::uint32_t first,
                                     std::uint32_t second);

}  // namespace velto_nimbrel_core
