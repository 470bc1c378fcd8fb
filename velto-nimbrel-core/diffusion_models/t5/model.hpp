#pragma once
// The T5 encoder that turns prompt tokens into the image generator's text
// sequence: token embedding, blocks of self-attention with bucketed relative
// position bias and a feed-forward, and a final RMS-style norm.

#include "velto-nimbrel-core/diffusion_models/t5/config.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::t5 {

using velto_nimbrel_quant::ShardedWeights;

struct T5LayerNorm {
    tensor::Tensor weight;
    double eps = 0;
};
T5LayerNorm load_t5_layer_norm(std::size_t size, double eps, const ShardedWeights& vb);
// RMS over the last axis in F32, no mean, no bias; the result in x's dtype.
tensor::Tensor t5_layer_norm(const T5LayerNorm& norm, const tensor::Tensor& x);

struct T5Attention {
    layers::Linear q, k, v, o;
    std::size_t n_heads = 0;
    std::size_t d_kv = 0;
    std::optional<layers::Embedding> relative_attention_bias;
    std::size_t relative_attention_num_buckets = 0;
    std::size_t relative_attention_max_distance = 0;
    std::size_t inner_dim = 0;
    bool use_cache = false;
};
T5Attention load_t5_attention(bool has_relative_attention_bias, bool decoder, const ShardedWeights& vb,
                              const T5Config& config);

struct T5FeedForward {
    T5LayerNorm layer_norm;
    std::optional<layers::Linear> wi, wi_0, wi_1;
    layers::Linear wo;
    T5FeedForwardActivation act;
};

struct T5Block {
    T5Attention self_attention;
    T5LayerNorm self_attention_norm;
    std::optional<T5Attention> cross_attention;
    std::optional<T5LayerNorm> cross_attention_norm;
    T5FeedForward ff;
};
T5Block t5_block_new(bool has_relative_attention_bias, const T5Config& config, const ShardedWeights& vb);
void t5_block_to_device(T5Block& block, const tensor::Device& device);
// x + the block's feed-forward of x.
tensor::Tensor t5_ff_forward(const T5Block& block, const tensor::Tensor& x);

// The bucket of key position j seen from query position i.
std::uint32_t relative_position_bucket(std::uint32_t i, std::uint32_t j, std::uint32_t num_buckets,
                                       std::uint32_t max_distance);

class T5EncoderModel {
public:
    // Reads the weights under vb (the token table from "shared",
    // "decoder.embed_tokens" or "encoder.embed_tokens", whichever is present
    // first). With `offload` the blocks stay on the processor between uses.
    T5EncoderModel(const T5Config& config, const ShardedWeights& vb, bool offload = false);
    // ids (batch, length) U32 -> (batch, length, d_model).
    tensor::Tensor forward(const tensor::Tensor& ids);

private:
    layers::Embedding shared_;
    std::vector<T5Block> blocks_;
    T5LayerNorm final_layer_norm_;
    bool offload_ = false;
    tensor::Device device_;
};

}  // namespace velto_nimbrel_core::diffusion_models::t5
