#pragma once
// The interface of the linear layers the X-LoRA models hold, so that layers
// with adapters and plain dense layers stand side by side; the plain dense
// layer is its first implementation.
//
//   std::shared_ptr<LoraLayer> head = std::make_shared<PlainLoraLayer>(load_linear(in, out, vb));
//   if (head->has_adapters()) refuse();
//   Tensor y = head->lora_forward(x, std::nullopt, 1.0, std::nullopt);

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include <cstddef>
#include <optional>

namespace velto_nimbrel_core::lora {

class LoraLayer {
public:
    virtual ~LoraLayer() = default;

    // The weight delta of one adapter.
    virtual tensor::Tensor adapter_delta_weight(std::size_t adapter) const = 0;
    // Folds the adapters into the base weight.
    virtual void merge_adapters() = 0;
    // The base layer's handle, for in-situ quantisation to replace.
    virtual velto_nimbrel_quant::QuantMethodHandle& base_layer() = 0;
    virtual bool has_adapters() const = 0;
    virtual const tensor::Tensor& weight() const = 0;
    virtual const std::optional<tensor::Tensor>& bias() const = 0;
    // x [batch, seq, in] -> [batch, seq, out]; `scalings` [batch, seq,
    // layers, adapters] weight each adapter per token.
    virtual tensor::Tensor lora_forward(const tensor::Tensor& x, std::optional<tensor::Tensor> scalings,
                                        double global_scaling_weight, std::optional<double> is_scaling_pass) const = 0;
};

// A dense layer without adapters: the forward ignores the scalings.
class PlainLoraLayer final : public LoraLayer {
public:
    explicit PlainLoraLayer(layers::Linear linear) : linear_(std::move(linear)) {}

    // A broken invariant: a plain layer has no adapters (panics).
    tensor::Tensor adapter_delta_weight(std::size_t adapter) const override;
    void merge_adapters() override {}
    // Throws base::Error: the plain layer has no quantised inner layer.
    velto_nimbrel_quant::QuantMethodHandle& base_layer() override;
    bool has_adapters() const override { return false; }
    const tensor::Tensor& weight() const override { return linear_.weight; }
    const std::optional<tensor::Tensor>& bias() const override { return linear_.bias; }
    tensor::Tensor lora_forward(const tensor::Tensor& x, std::optional<tensor::Tensor> scalings,
                                double global_scaling_weight, std::optional<double> is_scaling_pass) const override;

private:
    layers::Linear linear_;
};

}  // namespace velto_nimbrel_core::lora
