#include "velto-nimbrel-core/vision_models/phi3/layer_sequence.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"

#include "platform/base/error.hpp"

#include <array>

namespace velto_nimbrel_core::vision_models::phi3 {

namespace {

tensor::Tensor unquantized_weight(const velto_nimbrel_quant::QuantMethod& layer) {
    std::optional<velto_nimbrel_quant::WeightBias> wb = layer.unquantized_weight_bias();
    if (!wb) base::panic("called `Option::unwrap()` on a `None` value");
    return std::move(wb->weight);
}

}  // namespace

tensor::Device QuantMethodWrapper::device() const { return unquantized_weight(*layer_).device(); }

tensor::DType QuantMethodWrapper::dtype() const { return unquantized_weight(*layer_).dtype(); }

tensor::Tensor ActivationLayer::forward(const tensor::Tensor& x) const { return layers::activation_forward(act_, x); }

std::string ActivationLayer::debug_string() const {
    using K = layers::Activation::Kind;
    static constexpr std::array<std::pair<K, const char*>, 15> kNames{{
        {K::Gelu, "Gelu"},         {K::NewGelu, "NewGelu"},       {K::Relu, "Relu"},
        {K::Relu2, "Relu2"},       {K::Relu6, "Relu6"},           {K::Silu, "Silu"},
        {K::Sigmoid, "Sigmoid"},   {K::HardSigmoid, "HardSigmoid"}, {K::Swiglu, "Swiglu"},
        {K::Swish, "Swish"},       {K::HardSwish, "HardSwish"},   {K::Elu, "Elu"},
        {K::LeakyRelu, "LeakyRelu"}, {K::GeluPytorchTanh, "GeluPytorchTanh"}, {K::QuickGelu, "QuickGelu"},
    }};
    for (const auto& [k, n] : kNames)
        if (k == act_.kind) return n;
    base::panic("unknown activation");
}

tensor::Device ActivationLayer::device() const { base::panic("An activation has no weights and no device"); }

tensor::DType ActivationLayer::dtype() const { base::panic("An activation has no weights and no dtype"); }

tensor::Tensor LayerSequence::forward(const tensor::Tensor& x) const {
    tensor::Tensor current = x;
    for (const auto& layer : layers) current = layer->forward(current);
    return current;
}

}  // namespace velto_nimbrel_core::vision_models::phi3
