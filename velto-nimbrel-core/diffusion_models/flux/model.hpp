#pragma once
// The FLUX transformer: embedders, modulation, joint attention with 2-D
// rotary positions, double- and single-stream blocks and the final layer.
//
//   FluxTransformer model(config, vb);   // vb at the top of the weight file
//   Tensor pred = model.forward({.img = img, .img_ids = img_ids, .txt = txt,
//                                .txt_ids = txt_ids, .timesteps = t, .y = pooled});

#include "velto-nimbrel-core/diffusion_models/flux/config.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"

#include "platform/tensor/tensor.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux {

using velto_nimbrel_quant::ShardedWeights;

// The model's widths. Loaders always use the defaults; tests build the
// layers smaller through this.
struct FluxWidths {
    std::size_t hidden = 3072;
    std::size_t mlp = 12288;
    std::array<std::size_t, 3> axes_dim = {16, 56, 56};
};
inline constexpr std::size_t kTimestepEmbeddingWidth = 256;

struct FluxLayerNorm {
    tensor::Tensor scale;  // ones
    tensor::Tensor forward(const tensor::Tensor& x) const;
};
FluxLayerNorm flux_layer_norm_new(const ShardedWeights& vb, const FluxWidths& widths = {});

struct FluxVectorEmbedder {
    layers::Linear in_layer, out_layer;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};
FluxVectorEmbedder flux_vector_embedder_new(std::size_t in_dim, const ShardedWeights& vb,
                                            const FluxWidths& widths = {});

// t (B) -> (B, 256): cosines then sines of 1000·t at 128 frequencies.
tensor::Tensor timestep_embedding(const tensor::Tensor& t, tensor::DType dtype);

struct ModulationParams {
    tensor::Tensor shift, scale, gate;  // (B, 1, hidden)
};
// x · (1 + scale) + shift.
tensor::Tensor scale_shift(const ModulationParams& m, const tensor::Tensor& x);

struct Modulation {
    layers::Linear lin;
    std::size_t chunks = 0;  // 6 or 3
    // One ModulationParams per three chunks.
    std::vector<ModulationParams> forward(const tensor::Tensor& vec) const;
};
Modulation modulation_new(std::size_t chunks, const ShardedWeights& vb, const FluxWidths& widths = {});

struct QueryKeyNorm {
    layers::RmsNorm query_norm, key_norm;
};
QueryKeyNorm query_key_norm_new(std::size_t head_dim, const ShardedWeights& vb);

struct QkvHeads {
    tensor::Tensor q, k, v;  // (B, nh, L, hd)
};

struct FluxSelfAttention {
    layers::Linear qkv;
    QueryKeyNorm norm;
    layers::Linear proj;
    std::size_t num_heads = 0;
    QkvHeads qkv_forward(const tensor::Tensor& x) const;
};
FluxSelfAttention flux_self_attention_new(std::size_t num_heads, const ShardedWeights& vb,
                                          const FluxWidths& widths = {});

struct FluxMlp {
    layers::Linear lin0, lin2;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};
FluxMlp flux_mlp_new(const ShardedWeights& vb, const FluxWidths& widths = {});

struct FluxFinalLayer {
    FluxLayerNorm norm_final;
    layers::Linear linear;
    layers::Linear ada_ln_modulation;
    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& vec) const;
};
FluxFinalLayer flux_final_layer_new(std::size_t out_dim, const ShardedWeights& vb, const FluxWidths& widths = {});

// x (B, H, S, d) rotated pairwise by freqs (…, S, d/2, 2, 2).
tensor::Tensor flux_apply_rope(const tensor::Tensor& x, const tensor::Tensor& freqs);
// softmax(rope(q)·rope(k)ᵀ / sqrt(hd))·v with the heads merged: (B, L, nh·hd).
tensor::Tensor flux_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                              const tensor::Tensor& pe);

struct FluxRopeEmbedder {
    std::size_t head_dim = 0;
    double theta = 10000;
    std::array<std::size_t, 3> axes_dim{};
    // ids (B, L, 3) -> (B, 1, L, head_dim / 2, 2, 2) in F32.
    tensor::Tensor forward(const tensor::Tensor& ids) const;
};

struct FluxDoubleBlock {
    Modulation img_mod;
    FluxLayerNorm img_norm1;
    FluxSelfAttention img_attn;
    FluxLayerNorm img_norm2;
    FluxMlp img_mlp;
    Modulation txt_mod;
    FluxLayerNorm txt_norm1;
    FluxSelfAttention txt_attn;
    FluxLayerNorm txt_norm2;
    FluxMlp txt_mlp;

    // -> (img, txt)
    std::pair<tensor::Tensor, tensor::Tensor> forward(const tensor::Tensor& img, const tensor::Tensor& txt,
                                                      const tensor::Tensor& vec, const tensor::Tensor& pe) const;
    void to_device(const tensor::Device& device);
};
FluxDoubleBlock flux_double_block_new(std::size_t num_heads, const ShardedWeights& vb, const FluxWidths& widths = {});

struct FluxSingleBlock {
    layers::Linear linear1, linear2;
    QueryKeyNorm norm;
    FluxLayerNorm pre_norm;
    Modulation modulation;
    std::size_t hidden = 0, mlp = 0, num_heads = 0;

    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& vec, const tensor::Tensor& pe) const;
    void to_device(const tensor::Device& device);
};
FluxSingleBlock flux_single_block_new(std::size_t num_heads, const ShardedWeights& vb, const FluxWidths& widths = {});

struct FluxInputs {
    tensor::Tensor img, img_ids, txt, txt_ids, timesteps, y;
    std::optional<tensor::Tensor> guidance{};
};

class FluxTransformer {
public:
    // The blocks are read through vb as given, everything else through vb
    // re-targeted to `device`. With `offload` each block is moved to `device`
    // for its own forward only.
    FluxTransformer(const FluxConfig& config, const ShardedWeights& vb, const tensor::Device& device,
                    bool offload = false, const FluxWidths& widths = {});
    FluxTransformer(const FluxConfig& config, const ShardedWeights& vb)
        : FluxTransformer(config, vb, vb.device()) {}
    // The velocity prediction for the image tokens (B, Li, in_channels).
    tensor::Tensor forward(const FluxInputs& in);

private:
    layers::Linear img_in_, txt_in_;
    FluxVectorEmbedder time_in_, vector_in_;
    std::optional<FluxVectorEmbedder> guidance_in_;
    std::vector<FluxDoubleBlock> double_blocks_;
    std::vector<FluxSingleBlock> single_blocks_;
    FluxFinalLayer final_layer_;
    FluxRopeEmbedder pe_embedder_;
    bool offload_ = false;
    tensor::Device device_;
};

}  // namespace velto_nimbrel_core::diffusion_models::flux
