#pragma once
// Size estimates of Granite MoE hybrid, the two embedding architectures,
// LLaVA-NeXT, Qwen2.5-VL, Qwen3-VL-MoE and Qwen3.5-MoE, put into the loaders'
// estimate tables (a registration for the kind replaces them).

#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

std::shared_ptr<const TextArchEstimates> granite_moe_hybrid_estimates();
std::shared_ptr<const EmbeddingArchEstimates> embedding_arch_estimates(EmbeddingLoaderKind kind);
// Llava-NeXT, Qwen2.5-VL, Qwen3-VL-MoE and Qwen3.5-MoE; none for the other kinds.
std::shared_ptr<const MultimodalArchEstimates> extra_multimodal_estimates(MultimodalLoaderKind kind);

// Image features of one LLaVA-NeXT image of `first` x `second`; refuses a
// configuration without `image_grid_pinpoints` or with a zero patch size.
std::size_t llava_next_feature_count(const vision_models::llava::Config& config, std::uint32_t first,
                                     std::uint32_t second);

// The Llama 4 image tiler under default settings: the pixel values
// [tiles, channels, tile height, tile width] of the images.
using Llama4Tiler = std::function<tensor::Tensor(const std::vector<DynamicImage>& images)>;

// (tiles, image tokens) of `max_num_images` blank height x width images in
// each of `max_batch_size` sequences, as the tiler cuts them; refuses a zero
// patch size and a pixel-shuffle ratio that leaves no downsample factor.
std::pair<std::size_t, std::size_t> llama4_image_token_estimate(std::size_t patch_size, float pixel_shuffle_ratio,
                                                                std::uint64_t height, std::uint64_t width,
                                                                std::size_t max_num_images, std::size_t max_batch_size,
                                                                const Llama4Tiler& tiler);

}  // namespace velto_nimbrel_core
