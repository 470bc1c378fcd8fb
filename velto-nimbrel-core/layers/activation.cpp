#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::layers {

const json::Enum<Activation>& json_description(const Activation*) {
    using K = Activation::Kind;
    static const json::Enum<Activation> e("Activation", &Activation::kind, &Activation::alpha,
                                          {
                                              {K::Gelu, {"gelu"}},
                                              {K::NewGelu, {"gelu_new", "newgelu"}},
                                              {K::Relu, {"relu"}},
                                              {K::Relu2, {"relu2"}},
                                              {K::Relu6, {"relu6"}},
                                              {K::Silu, {"silu"}},
                                              {K::Sigmoid, {"sigmoid"}},
                                              {K::HardSigmoid, {"hardsigmoid"}},
                                              {K::Swiglu, {"swiglu"}},
                                              {K::Swish, {"swish"}},
                                              {K::HardSwish, {"hardswish"}},
                                              {K::Elu, {"elu"}, true},
                                              {K::LeakyRelu, {"leakyrelu"}, true},
                                              {K::GeluPytorchTanh, {"gelu_pytorch_tanh", "gelupytorchtanh"}},
                                              {K::QuickGelu, {"quickgelu"}},
                                          });
    return e;
}

const json::Enum<LayerActivation>& json_description(const LayerActivation*) {
    using K = LayerActivation::Kind;
    static const json::Enum<LayerActivation> e("LayerActivation", &LayerActivation::kind,
                                               &LayerActivation::alpha,
                                               {
                                                   {K::Gelu, {"gelu"}},
                                                   {K::NewGelu, {"gelu_new", "newgelu"}},
                                                   {K::Relu, {"relu"}},
                                                   {K::Relu2, {"relu2"}},
                                                   {K::Relu6, {"relu6"}},
                                                   {K::Silu, {"silu"}},
                                                   {K::Sigmoid, {"sigmoid"}},
                                                   {K::HardSigmoid, {"hardsigmoid"}},
                                                   {K::Swiglu, {"swiglu"}},
                                                   {K::Swish, {"swish"}},
                                                   {K::Mish, {"mish"}},
                                                   {K::HardSwish, {"hardswish"}},
                                                   {K::Elu, {"elu"}, true},
                                                   {K::LeakyRelu, {"leakyrelu"}, true},
                                                   {K::GeluPytorchTanh, {"gelu_pytorch_tanh", "gelupytorchtanh"}},
                                               });
    return e;
}

Activation hidden_act_or_hidden_activation(const std::optional<Activation>& hidden_act,
                                           const std::optional<Activation>& hidden_activation) {
    if (hidden_act && hidden_activation) base::fail("both hidden_act and hidden_activation are set");
    if (hidden_act) return *hidden_act;
    if (hidden_activation) return *hidden_activation;
    base::fail("none of hidden_act and hidden_activation are set");
}

}  // namespace velto_nimbrel_core::layers
