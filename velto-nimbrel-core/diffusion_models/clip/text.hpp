#pragma once
// The CLIP text transformer: a pre-norm causal encoder whose pooled output
// (the final hidden state at each row's largest token id) conditions FLUX.

#include "velto-nimbrel-core/diffusion_models/clip/config.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"

#include "platform/tensor/tensor.hpp"

#include <vector>

namespace velto_nimbrel_core::diffusion_models::clip {

using velto_nimbrel_quant::ShardedWeights;

struct ClipEncoderLayer {
    layers::Linear fc1, fc2;
    layers::Linear k_proj, v_proj, q_proj, out_proj;
    std::size_t head_dim = 0;
    double scale = 0;
    std::size_t num_heads = 0;
    layers::LayerNorm layer_norm1, layer_norm2;
};
ClipEncoderLayer load_clip_encoder_layer(std::size_t width, std::size_t intermediate_size, std::size_t num_heads,
                                         const ShardedWeights& vb);
// x (batch, T, width); mask broadcast to (batch, 1, T, T) or none. With
// `f32_heads` (the text tower) the heads are cast to F32 for the products.
tensor::Tensor clip_encoder_layer_forward(const ClipEncoderLayer& layer, const tensor::Tensor& x,
                                          const tensor::Tensor* mask, bool f32_heads = true);

struct ClipTextTransformer {
    layers::Embedding token_embedding;
    layers::Embedding position_embedding;
    tensor::Tensor position_ids;  // U32 (1, max_position_embeddings)
    std::vector<ClipEncoderLayer> layers;
    layers::LayerNorm final_layer_norm;
};
// Under vb's "text_model".
ClipTextTransformer clip_text_transformer_new(const ShardedWeights& vb, const ClipTextConfig& config);
// Token plus position embeddings of ids (batch, S).
tensor::Tensor clip_text_embeddings_forward(const ClipTextTransformer& model, const tensor::Tensor& ids);
// ids (batch, S) -> pooled vectors (batch, width).
tensor::Tensor clip_text_forward(const ClipTextTransformer& model, const tensor::Tensor& ids);

}  // namespace velto_nimbrel_core::diffusion_models::clip
