#pragma once
// The FLUX autoencoder: both halves are built from "ae.safetensors"; only
// the decoder runs, turning a latent into pixels.

#include "velto-nimbrel-core/layers/loaders.hpp"

#include "platform/json/json.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux {

using velto_nimbrel_quant::Conv2dLayer;
using velto_nimbrel_quant::ShardedWeights;

// "vae/config.json".
struct FluxAutoEncoderConfig {
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::vector<std::uint64_t> block_out_channels;
    std::uint64_t layers_per_block = 0;
    std::uint64_t latent_channels = 0;
    double scaling_factor = 0;
    double shift_factor = 0;
    std::uint64_t norm_num_groups = 0;
};
const json::Record<FluxAutoEncoderConfig>& json_description(const FluxAutoEncoderConfig*);

struct AeResnetBlock {
    layers::GroupNorm norm1;
    Conv2dLayer conv1;
    layers::GroupNorm norm2;
    Conv2dLayer conv2;
    std::optional<Conv2dLayer> nin_shortcut;
};
AeResnetBlock ae_resnet_block_new(std::size_t in, std::size_t out, const ShardedWeights& vb, std::size_t groups);
tensor::Tensor flux_resnet_block_forward(const AeResnetBlock& block, const tensor::Tensor& x);

struct AeAttnBlock {
    Conv2dLayer q, k, v, proj_out;
    layers::GroupNorm norm;
};
AeAttnBlock ae_attn_block_new(std::size_t channels, const ShardedWeights& vb, std::size_t groups);
tensor::Tensor ae_attn_block_forward(const AeAttnBlock& block, const tensor::Tensor& x);
// softmax(q·kᵀ / sqrt(d))·v over (…, n, d).
tensor::Tensor ae_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v);

struct AutoEncoderUpsample {
    Conv2dLayer conv;
};
// [B, C, H, W] -> [B, C, 2H, 2W].
tensor::Tensor autoencoder_upsample_forward(const AutoEncoderUpsample& block, const tensor::Tensor& x);

struct AeDownLevel {
    std::vector<AeResnetBlock> block;
    std::optional<Conv2dLayer> downsample;
};
struct AeUpLevel {
    std::vector<AeResnetBlock> block;
    std::optional<AutoEncoderUpsample> upsample;
};
struct AeMid {
    AeResnetBlock block_1;
    AeAttnBlock attn_1;
    AeResnetBlock block_2;
};
struct AeEncoder {
    Conv2dLayer conv_in;
    std::vector<AeDownLevel> down;
    AeMid mid;
    layers::GroupNorm norm_out;
    Conv2dLayer conv_out;
};
struct AeDecoder {
    Conv2dLayer conv_in;
    AeMid mid;
    std::vector<AeUpLevel> up;  // level 0 first
    layers::GroupNorm norm_out;
    Conv2dLayer conv_out;
};
tensor::Tensor ae_decoder_forward(const AeDecoder& decoder, const tensor::Tensor& x);

struct FluxAutoEncoder {
    AeEncoder encoder;
    AeDecoder decoder;
    double scaling_factor = 0;
    double shift_factor = 0;
};
FluxAutoEncoder flux_autoencoder_new(const FluxAutoEncoderConfig& config, const ShardedWeights& vb);
// latent (B, latent_channels, h, w) -> (B, out_channels, h·2^(L−1), w·2^(L−1)).
tensor::Tensor flux_decode(const FluxAutoEncoder& ae, const tensor::Tensor& latent);

}  // namespace velto_nimbrel_core::diffusion_models::flux
