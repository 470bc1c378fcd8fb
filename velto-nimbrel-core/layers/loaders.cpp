#include "velto-nimbrel-core/layers/loaders.hpp"

#include "velto-nimbrel-core/gguf/content.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::layers {

using tensor::Tensor;
using velto_nimbrel_quant::ShardSpec;

namespace {

Tensor read(const ShardedWeights& vb, const tensor::Shape& shape, std::string_view name) {
    return vb.get_sharded(shape, name, ShardSpec{}, vb.dtype());
}

Linear linear(std::size_t in, std::size_t out, const ShardedWeights& vb, bool bias) {
    Linear l{read(vb, {out, in}, "weight"), std::nullopt};
    if (bias) l.bias = read(vb, {out}, "bias");
    return l;
}

velto_nimbrel_quant::Conv1dLayer conv1d(std::size_t in, std::size_t out, std::size_t k, const ConvSettings& s,
                                        const ShardedWeights& vb, bool bias) {
    velto_nimbrel_quant::Conv1dLayer c;
    c.weight = read(vb, {out, in / s.groups, k}, "weight");
    if (bias) c.bias = read(vb, {out}, "bias");
    c.params.padding = s.padding;
    c.params.stride = s.stride;
    c.params.dilation = s.dilation;
    c.params.groups = s.groups;
    return c;
}

velto_nimbrel_quant::Conv2dLayer conv2d(std::size_t in, std::size_t out, std::size_t k, const ConvSettings& s,
                                        const ShardedWeights& vb, bool bias) {
    velto_nimbrel_quant::Conv2dLayer c;
    c.weight = read(vb, {out, in / s.groups, k, k}, "weight");
    if (bias) c.bias = read(vb, {out}, "bias");
    c.params.padding = {s.padding, s.padding};
    c.params.stride = {s.stride, s.stride};
    c.params.dilation = {s.dilation, s.dilation};
    c.params.groups = s.groups;
    return c;
}

}  // namespace

Tensor Linear::forward(const Tensor& x) const {
    Tensor y = tensor::matmul(x, weight.t());
    return bias ? y + *bias : y;
}

Tensor Embedding::forward(const Tensor& ids) const { return tensor::embedding(ids, table); }

Tensor LayerNorm::forward(const Tensor& x) const {
    if (!remove_mean) return rms_norm_forward({weight, eps}, x);
    return tensor::layer_norm(x, weight, bias.value_or(Tensor()), static_cast<float>(eps));
}

Tensor GroupNorm::forward(const Tensor& x) const {
    return tensor::group_norm(x, num_groups, weight, bias, static_cast<float>(eps));
}

GgufLinear gguf_linear(tensor::QTensor weight, const tensor::QTensor& bias) {
    return {std::make_shared<const tensor::QTensor>(std::move(weight)), bias.dequantize(), tensor::DType::F32};
}

GgufLinear load_gguf_linear(gguf::GgufContent& content, std::string_view name, const tensor::Device& device) {
    const std::string base(name);
    tensor::QTensor weight = content.tensor(base + ".weight", device);
    const tensor::QTensor bias = content.tensor(base + ".bias", device);
    return gguf_linear(std::move(weight), bias);
}

Linear load_linear(std::size_t in, std::size_t out, const ShardedWeights& vb) { return linear(in, out, vb, true); }
Linear load_linear_no_bias(std::size_t in, std::size_t out, const ShardedWeights& vb) {
    return linear(in, out, vb, false);
}

Embedding load_embedding(std::size_t vocab, std::size_t hidden, const ShardedWeights& vb,
                         const std::optional<velto_nimbrel_quant::QuantizationConfig>& config) {
    if (config && config->kind == velto_nimbrel_quant::QuantizationConfig::Kind::Afq)
        throw base::Error("AFQ embeddings are not supported: this build has no AFQ layers");
    return {read(vb, {vocab, hidden}, "weight"), hidden};
}

velto_nimbrel_quant::Conv1dLayer load_conv1d(std::size_t in, std::size_t out, std::size_t k, const ConvSettings& s,
                                             const ShardedWeights& vb) {
    return conv1d(in, out, k, s, vb, true);
}
velto_nimbrel_quant::Conv1dLayer load_conv1d_no_bias(std::size_t in, std::size_t out, std::size_t k,
                                                     const ConvSettings& s, const ShardedWeights& vb) {
    return conv1d(in, out, k, s, vb, false);
}
velto_nimbrel_quant::Conv2dLayer load_conv2d(std::size_t in, std::size_t out, std::size_t k, const ConvSettings& s,
                                             const ShardedWeights& vb) {
    return conv2d(in, out, k, s, vb, true);
}
velto_nimbrel_quant::Conv2dLayer load_conv2d_no_bias(std::size_t in, std::size_t out, std::size_t k,
                                                     const ConvSettings& s, const ShardedWeights& vb) {
    return conv2d(in, out, k, s, vb, false);
}

TemporalConv3d load_conv3d(std::size_t in, std::size_t out, std::array<std::size_t, 3> kernel, const ConvSettings& s,
                           const ShardedWeights& vb) {
    const std::size_t g = in / s.groups;
    const auto [kt, kh, kw] = kernel;
    const bool present = vb.contains_tensor("weight");
    Tensor w;
    try {
        w = read(vb, {out, g, kt, kh, kw}, "weight");
    } catch (const base::Error&) {
        if (!present) throw;
        w = read(vb, {out, kt, kh, kw, g}, "weight").permute({0, 4, 1, 2, 3});
    }
    return TemporalConv3d::from_weight(w, s.padding, s.stride, s.dilation, s.groups);
}

RmsNorm load_rms_norm(std::size_t size, double eps, const ShardedWeights& vb) { return {read(vb, {size}, "weight"), eps}; }
RmsNorm load_rms_norm_plain(std::size_t size, double eps, const ShardedWeights& vb) { return load_rms_norm(size, eps, vb); }
RmsNorm load_rms_norm_optional_scale(std::size_t size, double eps, bool with_scale, const ShardedWeights& vb) {
    if (with_scale) return load_rms_norm(size, eps, vb);
    return unit_rms_norm(size, eps, vb.dtype(), vb.device());
}
PlusOneRmsNorm load_rms_norm_plus_one(std::size_t size, double eps, const ShardedWeights& vb) {
    return PlusOneRmsNorm::from_weight(read(vb, {size}, "weight"), eps);
}

LayerNorm load_layer_norm(std::size_t size, double eps, const ShardedWeights& vb) {
    return load_layer_norm_optional_bias(size, eps, true, vb);
}
LayerNorm load_layer_norm_optional_bias(std::size_t size, double eps, bool with_bias, const ShardedWeights& vb) {
    LayerNorm n{read(vb, {size}, "weight"), std::nullopt, true, eps};
    if (with_bias) n.bias = read(vb, {size}, "bias");
    return n;
}

GroupNorm load_group_norm(std::size_t num_groups, std::size_t num_channels, double eps, const ShardedWeights& vb) {
    Tensor weight = read(vb, {num_channels}, "weight");
    Tensor bias = read(vb, {num_channels}, "bias");
    if (num_groups == 0 || num_channels % num_groups != 0)
        throw base::Error(
            fmt::format("GroupNorm: num_groups ({}) must divide num_channels ({})", num_groups, num_channels));
    return {std::move(weight), std::move(bias), eps, num_channels, num_groups};
}

}  // namespace velto_nimbrel_core::layers
