#include "velto-nimbrel-core/xlora/classifier.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/nn.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>

#include <string>

namespace velto_nimbrel_core::xlora {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;

namespace {

void require(const ShardedWeights& vb, const std::string& name, const std::string& shown) {
    if (!vb.contains_tensor(name)) base::fail("assertion failed: vb.contains_tensor(\"{}\")", shown);
}

XLoraClassifier::Module dense(const ShardedWeights& vb, const std::string& stem, const std::string& shown,
                              std::size_t in, std::size_t out, bool bias, bool is_quantized) {
    require(vb, stem + ".weight", shown + ".weight");
    if (bias) require(vb, stem + ".bias", shown + ".bias");
    const ShardedWeights at = vb.push_prefix(stem);
    XLoraClassifier::Module m;
    m.weight = at.get_sharded_2d(out, in, "weight", {}, at.dtype());
    if (bias) m.bias = at.get_sharded_1d(out, "bias", {}, at.dtype());
    if (is_quantized) {
        m.weight = m.weight.to_dtype(DType::F32);
        if (m.bias) m.bias = m.bias->to_dtype(DType::F32);
    }
    return m;
}

Tensor apply(const XLoraClassifier::Module& m, const Tensor& x) {
    switch (m.kind) {
        case XLoraClassifier::Module::Kind::Dense:
            return tensor::linear(x, m.weight, m.bias ? *m.bias : Tensor());
        case XLoraClassifier::Module::Kind::Relu: return tensor::relu(x);
        case XLoraClassifier::Module::Kind::Dropout: {
            if (!(m.p >= 0.f && m.p < 1.f)) base::fail("dropout probability has to be in [0, 1), got {}", m.p);
            if (m.p == 0.f) return x;
            const Tensor keep = tensor::ge(tensor::rand(x.shape(), 0.0, 1.0, DType::F32), static_cast<double>(m.p));
            return tensor::mul(x, tensor::mul(keep.to_dtype(x.dtype()), 1.0 / (1.0 - m.p)));
        }
    }
    base::panic("unknown classifier module");
}

}  // namespace

XLoraClassifier XLoraClassifier::create(lora::XLoraConfig config, std::size_t n_lora_layers, std::size_t n_adapters,
                                        const ShardedWeights& weights, bool is_quantized) {
    if (config.enable_softmax_topk) throw base::Error("`enable_softmax_topk` is not implemented");
    if (config.xlora_depth == 0) throw base::Error("`xlora_depth` must be at least 1, got 0");
    const std::size_t n_out = config.layerwise_scalings ? n_adapters * n_lora_layers : n_adapters;
    XLoraClassifier c;
    const bool bias = config.use_bias;
    if (config.xlora_depth == 1) {
        c.last_ = dense(weights, "last", "last", config.hidden_size, n_out, bias, is_quantized);
    } else {
        auto hidden_extras = [&] {
            if (!config.enable_relu_and_dropout) return;
            c.inner_.push_back({Module::Kind::Relu, {}, {}, 0});
            c.inner_.push_back({Module::Kind::Dropout, {}, {}, config.xlora_dropout_p});
        };
        c.inner_.push_back(dense(weights, "inner.0", "inner.0", config.hidden_size, config.xlora_size, bias,
                                 is_quantized));
        hidden_extras();
        for (std::size_t i = 1; i + 1 < config.xlora_depth; ++i) {
            c.inner_.push_back(dense(weights, fmt::format("inner.{}", i), "inner.{i}", config.xlora_size,
                                     config.xlora_size, bias, is_quantized));
            hidden_extras();
        }
        c.last_ = dense(weights, "last", "last", config.xlora_size, n_out, bias, is_quantized);
    }
    if (config.enable_softmax) c.softmax_ = config.softmax_temperature;
    c.scaling_pass_value_ = config.scaling_pass_value;
    c.n_lora_layers_ = n_lora_layers;
    c.n_adapters_ = n_adapters;
    c.config_ = std::move(config);
    return c;
}

Tensor XLoraClassifier::scalings(Tensor hidden) const {
    Tensor x = std::move(hidden);
    for (const Module& m : inner_) x = apply(m, x);
    Tensor logits = apply(last_, x);
    const auto [b, s, n] = logits.dims3();
    (void)n;
    if (!config_.layerwise_scalings)
        logits = logits.unsqueeze(2).broadcast_as(Shape{b, s, n_lora_layers_, n_adapters_});
    Tensor out = logits.contiguous().reshape(Shape{b, s, n_lora_layers_, n_adapters_});
    if (softmax_) out = tensor::softmax_last_dim(tensor::affine(out, 1.0 / *softmax_, 0.0));
    if (config_.top_k_lora) {
        const std::size_t k = *config_.top_k_lora;
        if (k > n_adapters_) base::fail("top_k_lora {} is larger than the {} adapters", k, n_adapters_);
        const Tensor order = tensor::arg_sort_last_dim(out, false).narrow(-1, 0, k).contiguous();
        const Tensor kept = tensor::gather(out, order, 3);
        out = tensor::scatter_add(tensor::zeros_like(out), order, kept, 3);
    }
    return out;
}

Tensor XLoraClassifier::dummy_scalings(std::size_t batch, std::size_t seq, const tensor::Device& device,
                                       DType dtype) const {
    if (!device.is_cpu()) base::fail("the {} back end is not available in this build", device.to_string());
    return tensor::full(static_cast<float>(scaling_pass_value_), Shape{batch, seq, n_lora_layers_, n_adapters_},
                        DType::F32, device)
        .to_dtype(dtype);
}

}  // namespace velto_nimbrel_core::xlora
