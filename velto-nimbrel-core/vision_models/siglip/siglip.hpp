#pragma once
// The SigLIP vision encoder: patch convolution, learned positions (the valid
// patch grid of each image bucketed onto the training grid), pre-norm
// encoder blocks and a final layer norm.
//
//     SiglipVisionTransformer enc = SiglipVisionTransformer::create(config, vb.push_prefix("vision_model"));
//     Tensor features = enc.forward(pixels, AttentionMask::none(), std::nullopt, -1);   // [b, L, hidden]

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::siglip {

using gemma3::SiglipVisionConfig;

struct SiglipEncoderBlock {
    layers::LayerNorm layer_norm1, layer_norm2;
    velto_nimbrel_quant::QuantMethodHandle q_proj, k_proj, v_proj, out_proj, fc1, fc2;
    std::size_t heads = 0, head_dim = 0;
    float scale = 1.0f;
};

// Bucket i of each coordinate: the number of boundaries <= it.
std::vector<std::uint32_t> bucketize_coords(const std::vector<float>& coords, const std::vector<float>& boundaries);

class SiglipVisionTransformer {
public:
    // Throws base::Error: a zero patch size or head count, a missing tensor
    // or one of another shape.
    static SiglipVisionTransformer create(const SiglipVisionConfig& config,
                                          const velto_nimbrel_quant::ShardedWeights& vb);

    // pixel_values [b, C, h, w]; patch_mask none, tensor-less (every patch
    // real) or custom U8 [b, h / p, w / p]; target_sizes [b, 2] valid patch
    // rows and columns; layer_index counts blocks from the end (-1 and -2:
    // all). Gives [b, (h / p) * (w / p), hidden]. Throws base::Error.
    tensor::Tensor forward(const tensor::Tensor& pixel_values, const layers_masker::AttentionMask& patch_mask,
                           const std::optional<tensor::Tensor>& target_sizes, int layer_index) const;

    // The position ids of one image's mask [rows, cols] (row-major flags).
    std::vector<std::uint32_t> position_ids(const std::vector<std::uint8_t>& mask, std::size_t rows, std::size_t cols,
                                            std::optional<std::pair<float, float>> valid) const;

    // The weights no quantised layer holds, under their checkpoint names.
    std::vector<std::pair<std::string, tensor::Tensor>> residual_tensors() const;

    const SiglipVisionConfig& config() const { return config_; }

private:
    SiglipVisionConfig config_;
    velto_nimbrel_quant::Conv2dLayer patch_embedding_;
    layers::Embedding position_embedding_;
    layers::LayerNorm post_layernorm_;
    std::vector<SiglipEncoderBlock> blocks_;
    std::size_t patches_per_side_ = 0;
};

}  // namespace velto_nimbrel_core::vision_models::siglip
