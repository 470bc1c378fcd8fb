#include "velto-nimbrel-core/models/granite/mlp.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::models::granite {

using tensor::Tensor;

GraniteMlp::GraniteMlp(std::vector<std::size_t> params, QuantMethodHandle input_linear,
                       QuantMethodHandle output_linear)
    : params_(std::move(params)), input_linear_(std::move(input_linear)), output_linear_(std::move(output_linear)) {}

Tensor GraniteMlp::gating_output() const { base::panic("Gating output is not applicable to this layer."); }

Tensor GraniteMlp::forward(const Tensor& x) const {
    const Tensor h = input_linear_->forward_with_act_cast(x);
    const std::size_t half = h.dim(-1) / 2;
    const Tensor g = layers::activation_mul(h.narrow(-1, 0, half), h.narrow(-1, half, half),
                                            {layers::Activation::Kind::Silu});
    return output_linear_->forward_with_act_cast(g);
}

std::unique_ptr<layers::FeedForwardLayer> GraniteMlp::with_added_deltas(
    const std::vector<std::optional<Tensor>>&) const {
    throw base::Error("LoRA adapter not supported for GraniteMlp");
}

}  // namespace velto_nimbrel_core::models::granite
