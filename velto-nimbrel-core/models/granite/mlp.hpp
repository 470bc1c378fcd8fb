#pragma once
// The Granite feed-forward block: one input projection of twice the
// intermediate width, SiLU of its first half times its second half, and the
// output projection.
//
//   GraniteMlp mlp({hidden, inter}, input_linear, output_linear);
//   Tensor y = mlp.forward(x);

#include "velto-nimbrel-core/layers/mlp.hpp"

#include <memory>

namespace velto_nimbrel_core::models::granite {

using velto_nimbrel_quant::QuantMethodHandle;

class GraniteMlp final : public layers::FeedForwardLayer {
public:
    GraniteMlp(std::vector<std::size_t> params, QuantMethodHandle input_linear, QuantMethodHandle output_linear);

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&input_linear_, &output_linear_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override { return std::make_unique<GraniteMlp>(*this); }
    std::vector<std::size_t> params() const override { return params_; }
    layers::Activation activation() const override { return {layers::Activation::Kind::Silu}; }
    bool is_moe_layer() const override { return false; }
    // Always refused: "LoRA adapter not supported for GraniteMlp".
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override;
    std::pair<tensor::DType, tensor::Device> dtype_device() const override {
        return input_linear_->dtype_and_device();
    }

    const QuantMethodHandle& input_linear() const { return input_linear_; }
    const QuantMethodHandle& output_linear() const { return output_linear_; }

private:
    std::vector<std::size_t> params_;
    QuantMethodHandle input_linear_, output_linear_;
};

}  // namespace velto_nimbrel_core::models::granite
