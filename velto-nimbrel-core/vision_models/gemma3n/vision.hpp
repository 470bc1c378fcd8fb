#pragma once
// The Gemma 3n vision tower: a convolutional stem, four stages of
// inverted-residual, depthwise and multi-query attention blocks, and an
// adapter fusing the last two stages onto a 16 x 16 grid of 2048 channels.
//
//   auto tower = Gemma3nVisionEncoder::create(root.push_prefix("model").push_prefix("vision_tower").push_prefix("timm_model"));
//   Tensor features = tower.forward(pixels);   // [B, 3, 768, 768] -> [B, 2048, 16, 16]

#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

using velto_nimbrel_quant::ShardedWeights;

struct ExpansionConvSpec {
    std::size_t out = 0, kernel = 0, stride = 1;
    double expansion = 1.0;
};
struct DepthwiseSpec {
    std::size_t out = 0, start_kernel = 0, middle_kernel = 0, stride = 1;
    double expansion = 1.0;
};
struct AttentionSpec {
    std::size_t heads = 0, key_dim = 0, kv_stride = 1;
};
using Gemma3nVisionBlockSpec = std::variant<ExpansionConvSpec, DepthwiseSpec, AttentionSpec>;

// The tower's four stages.
std::vector<std::vector<Gemma3nVisionBlockSpec>> gemma3n_vision_block_specs();

// The fixed shape of the tower; tests build smaller ones.
struct VisionArchitecture {
    std::vector<std::vector<Gemma3nVisionBlockSpec>> stages;
    std::size_t stem_out = 64;
    std::size_t fused_out = 2048;
    double fused_expansion = 2.0;
    std::pair<std::size_t, std::size_t> output_grid{16, 16};
};
VisionArchitecture gemma3n_vision_architecture();

// The middle width of a block: in × expansion rounded to a multiple of 8.
std::size_t expanded_channels(std::size_t in, double expansion);

// Zero padding so that a k × k, stride s convolution gives ceil(n / s) per axis.
tensor::Tensor same_pad(const tensor::Tensor& x, std::size_t kernel, std::size_t stride);

using NamedTensors = std::vector<std::pair<std::string, tensor::Tensor>>;

struct Gemma3nChannelRmsNorm {
    tensor::Tensor weight;
    double eps = 0;
    bool gelu = false;
    static Gemma3nChannelRmsNorm create(const ShardedWeights& vb, std::size_t channels, double eps, bool gelu);
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct Gemma3nConvNorm {
    velto_nimbrel_quant::Conv2dLayer conv;
    // The kernel and stride of a convolution padded at run time.
    std::optional<std::pair<std::size_t, std::size_t>> same_padding;
    Gemma3nChannelRmsNorm bn;
    static Gemma3nConvNorm create(const ShardedWeights& vb, std::size_t in, std::size_t out, std::size_t kernel,
                                  std::size_t stride, std::size_t padding, std::size_t groups, bool gelu, bool bias);
    tensor::Tensor forward(const tensor::Tensor& x) const;
    void residual_tensors(NamedTensors& out, const std::string& prefix) const;
};

struct Gemma3nLayerScale {
    tensor::Tensor gamma;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct Gemma3nExpansionConvBlock {
    velto_nimbrel_quant::Conv2dLayer conv_exp, conv_pwl;
    std::size_t kernel = 0, stride = 1;
    Gemma3nChannelRmsNorm bn1, bn2;
    bool residual = false;
    static Gemma3nExpansionConvBlock create(const ShardedWeights& vb, std::size_t in, const ExpansionConvSpec& spec);
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct Gemma3nDepthwiseBlock {
    std::optional<Gemma3nConvNorm> dw_start, dw_mid;
    Gemma3nConvNorm pw_exp, pw_proj;
    std::optional<Gemma3nLayerScale> layer_scale;
    bool residual = false;
    static Gemma3nDepthwiseBlock create(const ShardedWeights& vb, std::size_t in, std::size_t out,
                                        std::size_t start_kernel, std::size_t middle_kernel, std::size_t stride,
                                        double expansion, bool layer_scale);
    tensor::Tensor forward(const tensor::Tensor& x) const;
    void residual_tensors(NamedTensors& out, const std::string& prefix) const;
};

struct Gemma3nVisionAttentionBlock {
    Gemma3nChannelRmsNorm norm;
    velto_nimbrel_quant::Conv2dLayer query, key, value, output;
    // Present when keys and values are down-sampled (kv_stride ≥ 2).
    std::optional<velto_nimbrel_quant::Conv2dLayer> key_down, value_down;
    std::optional<Gemma3nChannelRmsNorm> key_norm, value_norm;
    Gemma3nLayerScale layer_scale;
    std::size_t heads = 0, key_dim = 0, value_dim = 0, kv_stride = 1;
    double scale = 0;
    static Gemma3nVisionAttentionBlock create(const ShardedWeights& vb, std::size_t in, const AttentionSpec& spec);
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

using Gemma3nVisionBlock = std::variant<Gemma3nExpansionConvBlock, Gemma3nDepthwiseBlock, Gemma3nVisionAttentionBlock>;

struct Gemma3nFusionAdapter {
    Gemma3nDepthwiseBlock ffn;
    Gemma3nChannelRmsNorm norm;
    std::pair<std::size_t, std::size_t> output_grid{16, 16};
};

class Gemma3nVisionEncoder {
public:
    // `architecture`: the fixed tower unless a test passes its own.
    static Gemma3nVisionEncoder create(const ShardedWeights& vb, const VisionArchitecture* architecture = nullptr);
    // pixels [B, 3, H, W] -> [B, fused_out, 16, 16].
    tensor::Tensor forward(const tensor::Tensor& pixels) const;
    // Every tensor of the tower, by the name it is read under.
    NamedTensors residual_tensors() const;
    // The tower's tensors converted to `dtype`.
    void cast(tensor::DType dtype);

    Gemma3nConvNorm conv_stem;
    std::vector<std::vector<Gemma3nVisionBlock>> stages;
    Gemma3nFusionAdapter msfa;
    // The old upload's stem has no bias and expects transposed images.
    bool old_weights = false;
};

NamedTensors gemma3n_vision_residual_tensors(const Gemma3nVisionEncoder& tower);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
