#pragma once
// Layer constructors: each reads its tensors whole, in the weight handle's
// dtype, under fixed names and exact shapes, and returns an immutable record.
//
//   auto ln = load_rms_norm(hidden, eps, layer.push_prefix("input_layernorm"));
//   auto emb = load_embedding(vocab, hidden, vb.push_prefix("embed_tokens"), cfg.quantization_config);

#include "velto-nimbrel-core/layers/nn.hpp"

#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/tensor/tensor.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace velto_nimbrel_core::gguf {
struct GgufContent;
}

namespace velto_nimbrel_core::layers {

using velto_nimbrel_quant::ShardedWeights;

// y = x · weightᵀ (+ bias) over any leading axes.
struct Linear {
    tensor::Tensor weight;  // [out, in]
    std::optional<tensor::Tensor> bias;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};
struct Embedding {
    tensor::Tensor table;  // [vocab, hidden]
    std::size_t hidden_size = 0;
    // ids of any shape -> ids.shape + [hidden].
    tensor::Tensor forward(const tensor::Tensor& ids) const;
};
struct ConvSettings {
    std::size_t padding = 0, stride = 1, dilation = 1, groups = 1;
};
struct LayerNorm {
    tensor::Tensor weight;
    std::optional<tensor::Tensor> bias;
    bool remove_mean = true;
    double eps = 0;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};
struct GroupNorm {
    tensor::Tensor weight, bias;
    double eps = 0;
    std::size_t num_channels = 0, num_groups = 0;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

// The dense layer of a GGUF model with a bias: the weight stays quantised,
// the bias is dequantised once.
struct GgufLinear {
    std::shared_ptr<const tensor::QTensor> weight;
    tensor::Tensor bias;
    tensor::DType dtype = tensor::DType::F32;
};
// From the layer's ".weight" and ".bias" tensors as the GGUF reader gives them.
GgufLinear gguf_linear(tensor::QTensor weight, const tensor::QTensor& bias);
// Reads "<name>.weight" and "<name>.bias" from the GGUF content onto the
// device; read errors pass through unchanged.
GgufLinear load_gguf_linear(gguf::GgufContent& content, std::string_view name, const tensor::Device& device);

Linear load_linear(std::size_t in_dim, std::size_t out_dim, const ShardedWeights& vb);
Linear load_linear_no_bias(std::size_t in_dim, std::size_t out_dim, const ShardedWeights& vb);
// AFQ checkpoints are refused: this build has no AFQ layer to dequantise.
Embedding load_embedding(std::size_t vocab_size, std::size_t hidden_size, const ShardedWeights& vb,
                         const std::optional<velto_nimbrel_quant::QuantizationConfig>& config = std::nullopt);
velto_nimbrel_quant::Conv1dLayer load_conv1d(std::size_t in_channels, std::size_t out_channels,
                                             std::size_t kernel_size, const ConvSettings& settings,
                                             const ShardedWeights& vb);
velto_nimbrel_quant::Conv1dLayer load_conv1d_no_bias(std::size_t in_channels, std::size_t out_channels,
                                                     std::size_t kernel_size, const ConvSettings& settings,
                                                     const ShardedWeights& vb);
velto_nimbrel_quant::Conv2dLayer load_conv2d(std::size_t in_channels, std::size_t out_channels,
                                             std::size_t kernel_size, const ConvSettings& settings,
                                             const ShardedWeights& vb);
velto_nimbrel_quant::Conv2dLayer load_conv2d_no_bias(std::size_t in_channels, std::size_t out_channels,
                                                     std::size_t kernel_size, const ConvSettings& settings,
                                                     const ShardedWeights& vb);
// "weight" [out, in / groups, kt, kh, kw], or stored channels-last
// [out, kt, kh, kw, in / groups].
TemporalConv3d load_conv3d(std::size_t in_channels, std::size_t out_channels, std::array<std::size_t, 3> kernel,
                           const ConvSettings& settings, const ShardedWeights& vb);

RmsNorm load_rms_norm(std::size_t size, double eps, const ShardedWeights& vb);
RmsNorm load_rms_norm_plain(std::size_t size, double eps, const ShardedWeights& vb);
RmsNorm load_rms_norm_optional_scale(std::size_t size, double eps, bool with_scale, const ShardedWeights& vb);
PlusOneRmsNorm load_rms_norm_plus_one(std::size_t size, double eps, const ShardedWeights& vb);
LayerNorm load_layer_norm(std::size_t size, double eps, const ShardedWeights& vb);
LayerNorm load_layer_norm_optional_bias(std::size_t size, double eps, bool with_bias, const ShardedWeights& vb);
GroupNorm load_group_norm(std::size_t num_groups, std::size_t num_channels, double eps, const ShardedWeights& vb);

}  // namespace velto_nimbrel_core::layers
