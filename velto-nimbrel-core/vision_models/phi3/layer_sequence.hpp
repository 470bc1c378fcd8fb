#pragma once
// An ordered list of layers applied one after another to one tensor; the
// image projection of the Phi-3.5 vision and Phi-4 multimodal embeddings.
//
//   LayerSequence proj;
//   proj.layers.push_back(std::make_unique<QuantMethodWrapper>(fc1));
//   proj.layers.push_back(std::make_unique<ActivationLayer>(Activation{Activation::Kind::Gelu}));
//   proj.layers.push_back(std::make_unique<QuantMethodWrapper>(fc2));
//   Tensor y = proj.forward(features);

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include "platform/tensor/tensor.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::phi3 {

class SequenceLayer {
public:
    virtual ~SequenceLayer() = default;
    // The layer's output; the input is left as it is. Throws the tensor library's errors.
    virtual tensor::Tensor forward(const tensor::Tensor& x) const = 0;
    virtual std::string debug_string() const = 0;
    // Of the layer's weights; a layer without weights answers with a broken invariant.
    virtual tensor::Device device() const = 0;
    virtual tensor::DType dtype() const = 0;
};

class QuantMethodWrapper final : public SequenceLayer {
public:
    explicit QuantMethodWrapper(velto_nimbrel_quant::QuantMethodHandle layer) : layer_(std::move(layer)) {}
    tensor::Tensor forward(const tensor::Tensor& x) const override { return layer_->forward_with_act_cast(x); }
    std::string debug_string() const override { return "QuantMethodWrapper(" + layer_->debug_string() + ")"; }
    // Of the wrapped layer's unquantised weight; a layer without one is a broken invariant.
    tensor::Device device() const override;
    tensor::DType dtype() const override;

private:
    velto_nimbrel_quant::QuantMethodHandle layer_;
};

class ActivationLayer final : public SequenceLayer {
public:
    explicit ActivationLayer(layers::Activation act) : act_(act) {}
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    // The variant's name, such as "Gelu".
    std::string debug_string() const override;
    [[noreturn]] tensor::Device device() const override;
    [[noreturn]] tensor::DType dtype() const override;

private:
    layers::Activation act_;
};

struct LayerSequence {
    std::vector<std::unique_ptr<SequenceLayer>> layers;

    // The last layer's output, or the first failing layer's error unchanged
    // (no later layer runs). No layers: the input itself.
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

}  // namespace velto_nimbrel_core::vision_models::phi3
