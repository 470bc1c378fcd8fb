#pragma once
// The CLIP vision tower: square patches plus a class token, learned
// positions, pre-norm encoder layers; every layer's hidden states and the
// normalised class-token vector.

#include "velto-nimbrel-core/diffusion_models/clip/text.hpp"

#include "platform/tensor/tensor.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::clip {

using diffusion_models::clip::ClipEncoderLayer;
using velto_nimbrel_quant::ShardedWeights;

struct ClipVisionConfig {
    std::size_t hidden_size = 0;
    std::size_t intermediate_size = 0;
    std::size_t num_hidden_layers = 0;
    std::size_t num_attention_heads = 0;
    std::size_t num_channels = 0;
    std::size_t image_size = 0;
    std::size_t patch_size = 0;
};

struct ClipVisionEmbeddings {
    layers::Embedding position_embedding;
    tensor::Tensor position_ids;  // I64 (n)
    tensor::Tensor class_embedding;
    velto_nimbrel_quant::Conv2dLayer patch_embedding;
};

struct ClipVisionTransformer {
    std::vector<ClipEncoderLayer> layers;
    layers::LayerNorm pre_layrnorm, post_layernorm;
    ClipVisionEmbeddings embeddings;
};

// A missing "embeddings.class_embedding" fails with the reader's error.
ClipVisionTransformer clip_vision_transformer_new(const ClipVisionConfig& config, const ShardedWeights& vb);
tensor::Tensor clip_vision_embeddings_forward(const ClipVisionEmbeddings& e, const tensor::Tensor& pixels);
// num_hidden_layers layer outputs (batch, n, hidden), then the pooled class token (batch, hidden).
std::vector<tensor::Tensor> clip_vision_transformer_forward(const ClipVisionTransformer& model,
                                                            const tensor::Tensor& pixels);
// Every tensor of the tower under its weight name.
std::vector<std::pair<std::string, tensor::Tensor>> clip_residual_tensors(const ClipVisionTransformer& model);

}  // namespace velto_nimbrel_core::vision_models::clip
